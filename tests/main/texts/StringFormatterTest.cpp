#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "main/texts/StringFormatter.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        const char* const FormatterName = "Varnholde::StringFormatter::StringFormatter";

        // The line of the check that refused a text, as the message carries
        // it, so that refusals of the same check can be told from the others.
        std::string RefusingCheck (const StringFormatterException& e)
        {
            const std::string message = e.what();
            return message.substr (message.rfind (':') + 1);
        }
    }

    TEST (StringFormatterTest, FillsPlaceholdersFromEveryKindOfArgument)
    {
        wxString text = StringFormatter (L"{9} {8} {7} {6} {5} {4} {3} {2} {1} {0} {{0}}",
            std::string ("1"), std::wstring (L"2"), '3', L'4', int32 (5), uint32 (6), int64 (7), uint64 (8), "9", L"10");
        EXPECT_EQ (L"10 9 8 7 6 5 4 3 2 1 {0}", text);
    }

    TEST (StringFormatterTest, NumbersAsDecimalText)
    {
        EXPECT_EQ (L"-1 4294967295 -9223372036854775808 18446744073709551615",
            wxString (StringFormatter (L"{0} {1} {2} {3}", int32 (-1), uint32 (0xffffffff), int64 (INT64_MIN), uint64 (UINT64_MAX))));
    }

    TEST (StringFormatterTest, WellFormedTexts)
    {
        struct Case { const wchar_t* Format; const wchar_t* Argument; const wchar_t* Expected; };
        const Case cases[] =
        {
            { L"", nullptr, L"" },
            { L"}}", nullptr, L"}" },
            { L"{{", nullptr, L"{" },
            { L"{{}}", nullptr, L"{}" },
            { L"{{0}}", nullptr, L"{0}" },
            { L"{0}{0} {0}", L"a", L"aa a" },
            { L"{0}", L"{1} }", L"{1} }" }     // an argument's text is not read as a format
        };
        for (const Case& c : cases)
        {
            wxString text = c.Argument ? StringFormatter (c.Format, c.Argument) : StringFormatter (c.Format);
            EXPECT_EQ (c.Expected, text) << c.Format;
        }
    }

    TEST (StringFormatterTest, RefusesMalformedTextsWithoutAPartialResult)
    {
        // The check that refuses: "placeholder" (a "{" not followed by a
        // digit or "{", or an argument that was not supplied), "brace" (a
        // digit or a single "}" followed by something other than "}"), "end"
        // (the text ends inside a placeholder or after a single "}", or a
        // supplied argument is never named).
        struct Case { const wchar_t* Format; int Supplied; const char* Check; };
        const Case cases[] =
        {
            { L"{0} {1}", 1, "placeholder" },
            { L"{}", 0, "placeholder" },
            { L"{a}", 0, "placeholder" },
            { L"{ 0}", 1, "placeholder" },
            { L"{-1}", 1, "placeholder" },
            { L"{10}", 2, "brace" },
            { L"{0 }", 1, "brace" },
            { L"a } b", 0, "brace" },
            { L"{0} 1} ", 1, "brace" },
            { L"{0} {1} {1}", 3, "end" },
            { L"{0} 1}", 1, "end" },
            { L"{0} {1", 2, "end" },
            { L"{", 0, "end" },
            { L"", 1, "end" },
            { L"text", 10, "end" }
        };

        std::string lineOf[3];
        const char* checks[3] = { "placeholder", "brace", "end" };
        for (const Case& c : cases)
        {
            StringFormatterArg args[10];
            for (int i = 0; i < c.Supplied; ++i)
                args[i] = StringFormatterArg (i);

            EXPECT_THROW_EXACTLY (StringFormatter (c.Format, args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8], args[9]),
                StringFormatterException,
                EXPECT_PRED_FORMAT2 (IsSourcePositionOf, caughtException.what(), FormatterName) << c.Format;
                EXPECT_EQ (std::wstring (c.Format), caughtException.GetSubject()) << c.Format;
                for (int check = 0; check < 3; ++check)
                {
                    if (std::string (checks[check]) != c.Check)
                        continue;
                    if (lineOf[check].empty())
                        lineOf[check] = RefusingCheck (caughtException);
                    EXPECT_EQ (lineOf[check], RefusingCheck (caughtException)) << c.Format;
                });
        }

        // Three different checks.
        EXPECT_NE (lineOf[0], lineOf[1]);
        EXPECT_NE (lineOf[1], lineOf[2]);
        EXPECT_NE (lineOf[0], lineOf[2]);
    }

    TEST (StringFormatterTest, ExceptionIsAUserInterfaceExceptionThatClonesWithItsClass)
    {
        EXPECT_THROW_EXACTLY (StringFormatter (L"{1}"), StringFormatterException,
            std::unique_ptr<Exception> clone (caughtException.Clone());
            EXPECT_EQ (typeid (StringFormatterException), typeid (*clone));
            EXPECT_EQ (L"{1}", clone->GetSubject());
            EXPECT_THROW (clone->Throw(), UserInterfaceException));
    }
}
