/*
 * Converts between locale multibyte text and wide text through the C library's restartable
 * conversion functions, parses and formats numbers through string streams, and provides small
 * string helpers for the platform layer. Each conversion runs twice: first to measure the result,
 * then into a zeroed SecureBuffer, with the shift state reset before each pass. All four ToUInt
 * overloads share ExtractNumber and all four FromNumber overloads share FormatNumber, so they
 * differ only in types. Failures surface as StringConversionFailed or ParameterIncorrect; with
 * noThrow the conversions swallow every exception instead.
 */
#include "platform/StringConverter.h"

#include <cwchar>
#include <cxxabi.h>
#include <cstdlib>
#include <locale>
#include <sstream>

#include "platform/Buffer.h"
#include "platform/Memory.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        bool IsBlankOrControl (char c)
        {
            // The unsigned cast keeps bytes 0x80 and above, which belong to multibyte characters,
            // from reading as negative and counting as blanks.
            return static_cast<unsigned char> (c) <= 0x20;
        }

        // Standard extraction of an unsigned number; the all-ones value is
        // refused along with failures, as it is what an overflow yields.
        template <class Number, class StringStream, class Text>
        bool ExtractNumber (const Text& text, Number& number)
        {
            // An empty or non-numeric text sets failbit; any text after the digits is left unread
            // and does not matter.
            StringStream stream (text, std::ios::in | std::ios::out);
            stream >> number;
            return !stream.fail() && number != static_cast<Number> (~Number (0));
        }

        template <class Number>
        std::wstring FormatNumber (Number number)
        {
            std::wostringstream stream;
            stream << number;
            return stream.str();
        }
    }

    std::wstring StringConverter::ToWide (const std::string& str, bool noThrow)
    {
        try
        {
            mbstate_t state;
            Memory::Zero (&state, sizeof (state));
            const char* source = str.c_str();
            // With a null destination mbsrtowcs only counts the wide characters, without the
            // terminator; the value (size_t)-1 means the text holds an invalid multibyte sequence.
            size_t count = mbsrtowcs (nullptr, &source, 0, &state);
            if (count == static_cast<size_t> (-1))
                throw StringConversionFailed (SRC_POS);

            // The text may be a secret (a password typed at a prompt): the
            // temporary copy is wiped like ToSingle's.
            SecureBuffer wideText ((count + 1) * sizeof (wchar_t));
            wideText.Zero();
            wchar_t* destination = reinterpret_cast<wchar_t*> (wideText.GetData());

            // The first pass advanced both the shift state and the source pointer, so both are
            // reset before converting for real.
            Memory::Zero (&state, sizeof (state));
            source = str.c_str();
            // The limit count + 1 leaves room for the terminating zero, so the whole text is
            // converted, terminator included.
            if (mbsrtowcs (destination, &source, count + 1, &state) == static_cast<size_t> (-1))
                throw StringConversionFailed (SRC_POS);

            return std::wstring (destination, count);
        }
        catch (...)
        {
            // With noThrow any exception is swallowed, including one from allocating the buffer,
            // and the result is then empty.
            if (!noThrow)
                throw;
        }

        return std::wstring();
    }

    void StringConverter::ToSingle (const std::wstring& wstr, std::string& str, bool noThrow)
    {
        try
        {
            mbstate_t state;
            Memory::Zero (&state, sizeof (state));
            const wchar_t* source = wstr.c_str();
            size_t count = wcsrtombs (nullptr, &source, 0, &state);
            if (count == static_cast<size_t> (-1))
                throw StringConversionFailed (SRC_POS, wstr);

            // The count is in bytes, not characters, because wcsrtombs measures the multibyte
            // output; one more byte holds the terminator.
            SecureBuffer text (count + 1);
            text.Zero();
            char* destination = reinterpret_cast<char*> (text.GetData());

            Memory::Zero (&state, sizeof (state));
            source = wstr.c_str();
            if (wcsrtombs (destination, &source, count + 1, &state) == static_cast<size_t> (-1))
                throw StringConversionFailed (SRC_POS, wstr);

            // The output is replaced only after both passes have succeeded, so a failure leaves
            // str as it was.
            str.clear();
            str.insert (0, destination, count);
        }
        catch (...)
        {
            if (!noThrow)
                throw;
        }
    }

    std::string StringConverter::ToSingle (const std::wstring& wstr, bool noThrow)
    {
        std::string str;
        ToSingle (wstr, str, noThrow);
        return str;
    }

    uint32 StringConverter::ToUInt32 (const std::string& str)
    {
        uint32 number;
        if (!ExtractNumber<uint32, std::stringstream> (str, number))
            throw ParameterIncorrect (SRC_POS);
        return number;
    }

    uint32 StringConverter::ToUInt32 (const std::wstring& str)
    {
        uint32 number;
        if (!ExtractNumber<uint32, std::wstringstream> (str, number))
            throw ParameterIncorrect (SRC_POS);
        return number;
    }

    uint64 StringConverter::ToUInt64 (const std::string& str)
    {
        uint64 number;
        if (!ExtractNumber<uint64, std::stringstream> (str, number))
            throw ParameterIncorrect (SRC_POS);
        return number;
    }

    uint64 StringConverter::ToUInt64 (const std::wstring& str)
    {
        uint64 number;
        if (!ExtractNumber<uint64, std::wstringstream> (str, number))
            throw ParameterIncorrect (SRC_POS);
        return number;
    }

    std::wstring StringConverter::FromNumber (int32 number)
    {
        return FormatNumber (number);
    }

    std::wstring StringConverter::FromNumber (uint32 number)
    {
        return FormatNumber (number);
    }

    std::wstring StringConverter::FromNumber (int64 number)
    {
        return FormatNumber (number);
    }

    std::wstring StringConverter::FromNumber (uint64 number)
    {
        return FormatNumber (number);
    }

    std::string StringConverter::GetTrailingNumber (const std::string& str)
    {
        // For "sda12" the last non-digit is 'a' at index 2, giving "12"; an empty text has no
        // non-digit and is returned as it is.
        size_t lastNonDigit = str.find_last_not_of ("0123456789");
        if (lastNonDigit == std::string::npos)
            return str;

        std::string number = str.substr (lastNonDigit + 1);
        // The result is empty only when the text's last character is not a digit, as in "sda".
        if (number.empty())
            throw ParameterIncorrect (SRC_POS);

        return number;
    }

    std::string StringConverter::RemoveTrailingNumber (const std::string& str)
    {
        size_t lastNonDigit = str.find_last_not_of ("0123456789");
        // A text made only of digits, or an empty one, has nothing left once the number is
        // removed.
        if (lastNonDigit == std::string::npos)
            return std::string();

        return str.substr (0, lastNonDigit + 1);
    }

    std::string StringConverter::Trim (const std::string& str)
    {
        size_t start = 0;
        // For "  ab\n" start stops at 2 and end at 4, giving "ab".
        while (start < str.size() && IsBlankOrControl (str[start]))
            ++start;

        size_t end = str.size();
        // The condition end > start stops this loop where the first one ended, so an all-blank
        // text gives an empty result.
        while (end > start && IsBlankOrControl (str[end - 1]))
            --end;

        return str.substr (start, end - start);
    }

    std::string StringConverter::ToLower (const std::string& str)
    {
        // A default-constructed locale is a copy of the global C++ locale; its ctype facet decides
        // which bytes change.
        const std::locale locale;
        const std::ctype<char>& characterType = std::use_facet<std::ctype<char> > (locale);

        std::string lower;
        lower.reserve (str.size());
        for (char c : str)
            lower += characterType.tolower (c);

        return lower;
    }

    void StringConverter::Erase (std::string& str)
    {
        // The length stays the same, so the characters are overwritten in the storage the string
        // already holds.
        for (char& c : str)
            c = ' ';
    }

    void StringConverter::Erase (std::wstring& str)
    {
        for (wchar_t& c : str)
            c = L' ';
    }

    std::wstring StringConverter::QuoteSpaces (const std::wstring& str)
    {
        // A text without a blank is returned unquoted, even if it contains quotes.
        if (str.find (L' ') == std::wstring::npos)
            return str;

        std::wstring quoted (L"'");
        for (wchar_t c : str)
        {
            quoted += c;
            // Each quote is doubled, so "it's a b" becomes "'it''s a b'".
            if (c == L'\'')
                quoted += L'\'';
        }
        quoted += L'\'';

        return quoted;
    }

    std::string StringConverter::GetTypeName (const std::type_info& typeInfo)
    {
        const char* mangledName = typeInfo.name();
        // A leading '*' is skipped both before demangling and in the fallback name.
        if (mangledName[0] == '*')
            ++mangledName;

        try
        {
            int status;
            // __cxa_demangle allocates its result with malloc and returns null on failure, so free
            // is the matching release.
            char* demangledName = abi::__cxa_demangle (mangledName, nullptr, nullptr, &status);
            if (demangledName)
            {
                std::string name;
                // Copying the name may throw; the demangled text is freed on that path too, and
                // the outer catch then falls back to the mangled name.
                try
                {
                    name = demangledName;
                }
                catch (...)
                {
                    std::free (demangledName);
                    throw;
                }
                std::free (demangledName);
                return name;
            }
        }
        catch (...)
        {
        }

        // Reached when demangling failed or threw, so the raw name is returned.
        return mangledName;
    }

    std::wstring StringConverter::ToExceptionString (const std::exception& ex)
    {
        // A SystemException is shown as what(), the C library's text for its error code and its
        // subject, instead of its type name.
        const SystemException* systemException = dynamic_cast<const SystemException*> (&ex);
        if (systemException)
            return ToWide (systemException->what()) + L": " + systemException->GetSystemText() + L": " + systemException->GetSubject();

        std::wstring typeName = ToWide (GetTypeName (typeid (ex)));
        // An empty what() gives only the type name, without a trailing ": ".
        if (ex.what()[0] != '\0')
            return typeName + L": " + ToWide (ex.what());

        return typeName;
    }

    std::vector<std::string> StringConverter::Split (const std::string& str, const std::string& separators, bool returnEmptyFields)
    {
        std::vector<std::string> fields;

        // With empty fields kept, every separator starts a new field: "a,,b" gives "a", "", "b",
        // and an empty text gives one empty field.
        if (returnEmptyFields)
        {
            fields.push_back (std::string());
            for (char c : str)
            {
                if (separators.find (c) == std::string::npos)
                    fields.back() += c;
                else
                    fields.push_back (std::string());
            }
            return fields;
        }

        size_t position = 0;
        for (;;)
        {
            // Otherwise a run of separators counts as one, and leading or trailing separators give
            // nothing: ",a,,b," gives "a", "b", and an empty text gives no field.
            size_t fieldStart = str.find_first_not_of (separators, position);
            if (fieldStart == std::string::npos)
                break;

            size_t fieldEnd = str.find_first_of (separators, fieldStart);
            if (fieldEnd == std::string::npos)
            {
                fields.push_back (str.substr (fieldStart));
                break;
            }

            fields.push_back (str.substr (fieldStart, fieldEnd - fieldStart));
            // The next search starts at the separator itself; find_first_not_of then skips it
            // along with any separators that follow.
            position = fieldEnd;
        }

        return fields;
    }
}
