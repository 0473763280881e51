/*
 * Checks StringConverter's conversions between narrow and wide text under the C library locale,
 * number parsing and printing, trailing-number handling, trimming, lowering, erasing, quoting,
 * splitting and the formatting of exception texts. LocaleScope sets the process-wide locale for
 * one test and restores the previous one when it goes out of scope, so a test that needs UTF-8 or
 * "C" conversion does not change the locale of any later test. Expected failures are checked with
 * EXPECT_THROW_AT, which takes the exception type and the qualified function name each throw
 * should report.
 */
#include <clocale>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/ExecutedProcessFailed.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        // Runs a test in a given C library locale and restores the previous one.
        class LocaleScope
        {
        public:
            // The name is copied at once, because the string setlocale returns may be overwritten
            // by the next setlocale call.
            explicit LocaleScope (const char* locale) : Previous (std::setlocale (LC_ALL, nullptr))
            {
                // setlocale returns null and leaves the locale unchanged when the name is not
                // installed; Active records that case.
                Active = std::setlocale (LC_ALL, locale) != nullptr;
            }
            ~LocaleScope () { std::setlocale (LC_ALL, Previous.c_str()); }

            bool Active;

        private:
            std::string Previous;
        };
    }

    TEST (StringConverterTest, WideAndNarrowInUtf8)
    {
        LocaleScope utf8 ("en_US.UTF-8");
        // Stops the test here, so a missing locale does not show up as a string of misleading
        // conversion failures.
        ASSERT_TRUE (utf8.Active) << "en_US.UTF-8 is not installed";

        EXPECT_EQ (L"", StringConverter::ToWide (""));
        // Each two-byte UTF-8 sequence in the narrow text becomes the single code point written in
        // the wide literal.
        EXPECT_EQ (L"gr\u00fc\u00df \u0416", StringConverter::ToWide ("gr\xc3\xbc\xc3\x9f \xd0\x96"));
        // The source holds five bytes with a NUL in the middle; the expected result shows that
        // conversion stops at the first NUL.
        EXPECT_EQ (L"ab", StringConverter::ToWide (std::string ("ab\0cd", 5)));
        EXPECT_EQ ("gr\xc3\xbc\xc3\x9f \xd0\x96", StringConverter::ToSingle (L"gr\u00fc\u00df \u0416"));
        EXPECT_EQ ("ab", StringConverter::ToSingle (std::wstring (L"ab\0cd", 5)));

        std::string target ("test");
        StringConverter::ToSingle (L"wstring test", target);
        EXPECT_EQ ("wstring test", target);

        // 0xC3 starts a two-byte sequence, but 0x28 is not a continuation byte, so conversion
        // fails.
        EXPECT_THROW_AT (StringConverter::ToWide ("\xc3\x28"), StringConversionFailed, "Varnholde::StringConverter::ToWide");
        try
        {
            StringConverter::ToWide ("\xff");
        }
        catch (const StringConversionFailed& failure)
        {
            // ToWide puts no subject into its exception, so the undecodable bytes are not carried
            // along.
            EXPECT_EQ (L"", failure.GetSubject());
        }
        // The second argument set to true turns the failure into an empty result instead of a
        // throw.
        EXPECT_EQ (L"", StringConverter::ToWide ("\xff", true));
    }

    TEST (StringConverterTest, ToSingleOfTextTheLocaleCannotEncode)
    {
        LocaleScope c ("C");
        const std::wstring text (L"caf\u00e9");

        // The "C" locale has no encoding for U+00E9, so the conversion back to narrow text fails.
        EXPECT_THROW_AT (StringConverter::ToSingle (text), StringConversionFailed, "Varnholde::StringConverter::ToSingle");
        try
        {
            StringConverter::ToSingle (text);
        }
        catch (const StringConversionFailed& failure)
        {
            // Unlike ToWide, ToSingle reports the wide text it could not convert as the subject.
            EXPECT_EQ (text, failure.GetSubject());
        }

        std::string target ("old");
        // When failure is suppressed, the output parameter keeps its earlier contents ("old").
        StringConverter::ToSingle (text, target, true);
        EXPECT_EQ ("old", target);
        EXPECT_EQ ("", StringConverter::ToSingle (text, true));
    }

    TEST (StringConverterTest, NumbersFromText)
    {
        // What the cases pin down: the maximum 4294967295 is refused, and so is anything above it.
        // A minus sign negates modulo 2^32, so -2 gives 4294967294, while -1 would give the
        // refused maximum. Leading spaces are skipped, text after the digits is ignored ("  42xyz"
        // gives 42), and empty or non-digit text is refused.
        struct { const char* Text; bool Valid; uint32 Value; } cases32[] = {
            { "4294967294", true, 4294967294u }, { "4294967295", false, 0 }, { "4294967296", false, 0 },
            { "-1", false, 0 }, { "-2", true, 4294967294u }, { "abc", false, 0 }, { "", false, 0 },
            { "  42xyz", true, 42 }, { "+7", true, 7 }, { "0", true, 0 },
        };
        for (const auto& c : cases32)
        {
            SCOPED_TRACE (c.Text);
            // Widens byte by byte, which is enough for these ASCII-only cases.
            const std::wstring wide (c.Text, c.Text + std::strlen (c.Text));
            if (c.Valid)
            {
                EXPECT_EQ (c.Value, StringConverter::ToUInt32 (std::string (c.Text)));
                EXPECT_EQ (c.Value, StringConverter::ToUInt32 (wide));
            }
            else
            {
                EXPECT_THROW_AT (StringConverter::ToUInt32 (std::string (c.Text)), ParameterIncorrect, "Varnholde::StringConverter::ToUInt32");
                EXPECT_THROW_AT (StringConverter::ToUInt32 (wide), ParameterIncorrect, "Varnholde::StringConverter::ToUInt32");
            }
        }

        // The same rule holds at 64 bits: 2^64 - 2 is accepted, and the maximum 2^64 - 1 is
        // refused.
        EXPECT_EQ (18446744073709551614ull, StringConverter::ToUInt64 (std::string ("18446744073709551614")));
        EXPECT_EQ (18446744073709551614ull, StringConverter::ToUInt64 (std::wstring (L"18446744073709551614")));
        EXPECT_THROW_AT (StringConverter::ToUInt64 (std::string ("18446744073709551615")), ParameterIncorrect, "Varnholde::StringConverter::ToUInt64");
        EXPECT_THROW_AT (StringConverter::ToUInt64 (std::wstring (L"x")), ParameterIncorrect, "Varnholde::StringConverter::ToUInt64");
    }

    TEST (StringConverterTest, NumbersToText)
    {
        EXPECT_EQ (L"-5", StringConverter::FromNumber (int32 (-5)));
        EXPECT_EQ (L"4294967295", StringConverter::FromNumber (uint32 (4294967295u)));
        // INT64_MIN is the value whose negation overflows int64, yet it must still print in full.
        EXPECT_EQ (L"-9223372036854775808", StringConverter::FromNumber (int64 (INT64_MIN)));
        EXPECT_EQ (L"18446744073709551615", StringConverter::FromNumber (uint64 (~0ull)));
        EXPECT_EQ (L"1000000", StringConverter::FromNumber (uint64 (1000000)));
        EXPECT_EQ (L"0", StringConverter::FromNumber (int32 (0)));
    }

    TEST (StringConverterTest, TrailingNumbers)
    {
        // The result is the longest run of digits at the end of the text; an all-digit text is
        // returned whole, and an empty text gives an empty result.
        EXPECT_EQ ("2", StringConverter::GetTrailingNumber ("str2"));
        EXPECT_EQ ("12", StringConverter::GetTrailingNumber ("/dev/sda12"));
        EXPECT_EQ ("123", StringConverter::GetTrailingNumber ("123"));
        EXPECT_EQ ("", StringConverter::GetTrailingNumber (""));
        // A text that is not empty but has no trailing digits is an error, not an empty result.
        EXPECT_THROW_AT (StringConverter::GetTrailingNumber ("sda"), ParameterIncorrect, "Varnholde::StringConverter::GetTrailingNumber");

        EXPECT_EQ ("/dev/sda", StringConverter::RemoveTrailingNumber ("/dev/sda12"));
        EXPECT_EQ ("", StringConverter::RemoveTrailingNumber ("123"));
        // RemoveTrailingNumber returns a text without trailing digits unchanged instead of
        // throwing.
        EXPECT_EQ ("sda", StringConverter::RemoveTrailingNumber ("sda"));
    }

    // Bytes 0x80 and above belong to multibyte characters; they must stay at
    // either end (a signed comparison would take them for control bytes).
    TEST (StringConverterTest, TrimRemovesOnlyBlanksAndControlBytes)
    {
        // Embedded NULs count as control bytes and are trimmed, but 0x7F is kept, as are the bytes
        // of the two-byte sequences.
        struct { std::string Text; std::string Trimmed; } cases[] = {
            { "\t 3 \r\n", "3" }, { "   ", "" }, { "", "" }, { std::string ("\0x\0", 3), "x" },
            { "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9" }, { " \xd0\x96 ", "\xd0\x96" }, { "\x7f", "\x7f" },
        };
        for (const auto& c : cases)
            EXPECT_EQ (c.Trimmed, StringConverter::Trim (c.Text)) << c.Text;
    }

    TEST (StringConverterTest, LowerEraseAndQuote)
    {
        // Only ASCII letters are lowered; the two bytes of the non-ASCII capital stay as they are.
        EXPECT_EQ ("abc-xyz \xc3\x89", StringConverter::ToLower ("ABC-xYz \xc3\x89"));

        std::string narrow ("wstring test");
        // Erase overwrites every character with a space and keeps the length, giving 12 spaces
        // here and 10 for the wide string.
        StringConverter::Erase (narrow);
        EXPECT_EQ (std::string (12, ' '), narrow);
        std::wstring wide (L"erase test");
        StringConverter::Erase (wide);
        EXPECT_EQ (std::wstring (10, L' '), wide);

        // A tab alone causes no quoting. A space wraps the text in single quotes and doubles each
        // apostrophe, so it's here becomes 'it''s here'.
        EXPECT_EQ (L"a\tb", StringConverter::QuoteSpaces (L"a\tb"));
        EXPECT_EQ (L"'it''s here'", StringConverter::QuoteSpaces (L"it's here"));
        EXPECT_EQ (L"/mnt/x", StringConverter::QuoteSpaces (L"/mnt/x"));
    }

    TEST (StringConverterTest, Split)
    {
        typedef std::vector<std::string> Fields;
        // With the flag true, the empty field between adjacent separators is kept; when the flag
        // is left out, as in the ",w," case, empty fields are dropped.
        EXPECT_EQ ((Fields { "a", "", "b" }), StringConverter::Split ("a,,b", ",", true));
        EXPECT_EQ ((Fields { "a", "b" }), StringConverter::Split ("a,,b", ",", false));
        // An empty input gives one empty field when empty fields are kept, and no field otherwise.
        EXPECT_EQ ((Fields { "" }), StringConverter::Split ("", ",", true));
        EXPECT_EQ ((Fields {}), StringConverter::Split ("", ",", false));
        EXPECT_EQ ((Fields { "", "w", "" }), StringConverter::Split (",w,", ",", true));
        EXPECT_EQ ((Fields { "w" }), StringConverter::Split (",w,", ","));
        // The separator string is a set of characters: a comma and a space each end a field.
        EXPECT_EQ ((Fields { "str18446744073709551614", "str2", "str3" }),
            StringConverter::Split ("str18446744073709551614,str2 str3", ", ", false));
        EXPECT_EQ ((Fields {}), StringConverter::Split (" , ", ", ", false));
    }

    TEST (StringConverterTest, TypeNamesAndExceptionTexts)
    {
        // GetTypeName yields the demangled name qualified with its namespace.
        EXPECT_EQ ("Varnholde::ExecutedProcessFailed", StringConverter::GetTypeName (typeid (ExecutedProcessFailed)));
        EXPECT_EQ ("Varnholde::TimeOut", StringConverter::GetTypeName (typeid (TimeOut)));

        SystemException system ("Varnholde::File::Open:12", int64 (ENOENT));
        // The format is position, ": ", the strerror text and ": ", followed by the subject, which
        // is empty here.
        EXPECT_EQ (L"Varnholde::File::Open:12: " + StringConverter::ToWide (std::strerror (ENOENT)) + L": ",
            StringConverter::ToExceptionString (system));

        try
        {
            StringConverter::GetTrailingNumber ("abc");
            // Reached only if GetTrailingNumber returned instead of throwing.
            FAIL();
        }
        catch (const ParameterIncorrect& e)
        {
            // An exception of the library is shown as its type name, ": " and its what() text.
            EXPECT_EQ (L"Varnholde::ParameterIncorrect: " + StringConverter::ToWide (e.what()), StringConverter::ToExceptionString (e));
        }

        EXPECT_EQ (L"std::runtime_error: boom", StringConverter::ToExceptionString (std::runtime_error ("boom")));
        // UserAbort has no text of its own, so only the type name appears.
        EXPECT_EQ (L"Varnholde::UserAbort", StringConverter::ToExceptionString (UserAbort()));
    }
}
