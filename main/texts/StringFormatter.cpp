/*
 * Fills numbered placeholders {0} to {9} in a format string from up to ten arguments. Each
 * argument has already been turned into wide text by a StringFormatterArg constructor. The
 * constructor scans the format once with two flags and appends literal characters and argument
 * values to FormattedText. It throws StringFormatterException for a malformed placeholder, a
 * reference to an unset argument, or a set argument the format never uses.
 */
#include "main/texts/StringFormatter.h"

#include "platform/StringConverter.h"

namespace Varnholde
{
    // Every argument built from a value starts set and unused. Narrow strings are widened and
    // numbers are converted through StringConverter::FromNumber.
    StringFormatterArg::StringFormatterArg (const std::string& value) : Unset (false), Used (false), Value (StringConverter::ToWide (value)) { }
    StringFormatterArg::StringFormatterArg (const char* value) : Unset (false), Used (false), Value (StringConverter::ToWide (value)) { }
    StringFormatterArg::StringFormatterArg (char value) : Unset (false), Used (false), Value (StringConverter::ToWide (std::string (1, value))) { }
    StringFormatterArg::StringFormatterArg (int32 value) : Unset (false), Used (false), Value (StringConverter::FromNumber (value)) { }
    StringFormatterArg::StringFormatterArg (uint32 value) : Unset (false), Used (false), Value (StringConverter::FromNumber (value)) { }
    StringFormatterArg::StringFormatterArg (int64 value) : Unset (false), Used (false), Value (StringConverter::FromNumber (value)) { }
    StringFormatterArg::StringFormatterArg (uint64 value) : Unset (false), Used (false), Value (StringConverter::FromNumber (value)) { }

    StringFormatter::StringFormatter (const wxString& format,
        StringFormatterArg arg0, StringFormatterArg arg1, StringFormatterArg arg2, StringFormatterArg arg3, StringFormatterArg arg4,
        StringFormatterArg arg5, StringFormatterArg arg6, StringFormatterArg arg7, StringFormatterArg arg8, StringFormatterArg arg9)
    {
        // The array is indexed by the placeholder's digit, so only single-digit numbers exist:
        // "{10}" takes argument 1 and then fails on the 0, where a "}" must follow.
        StringFormatterArg* args[] = { &arg0, &arg1, &arg2, &arg3, &arg4, &arg5, &arg6, &arg7, &arg8, &arg9 };
        const std::wstring subject = format.ToStdWstring();

        bool numberExpected = false;   // the previous character opened a placeholder
        bool endExpected = false;      // after a placeholder's digit, or a first "}"

        for (wxUniChar character : format)
        {
            if (numberExpected)
            {
                // "{{" is one "{"; otherwise a digit naming a supplied argument.
                numberExpected = false;
                // For example, with arg0 = 2, "Select [{0}]: " becomes "Select [2]: ". A "{{" adds
                // one "{" and sets no end expectation.
                StringFormatterArg* arg = character >= L'0' && character <= L'9' ? args[character.GetValue() - L'0'] : nullptr;
                if (character != L'{' && (!arg || arg->Unset))
                    throw StringFormatterException (SRC_POS, subject);

                if (arg)
                {
                    arg->Used = true;
                    // The value is appended without being scanned, so braces inside an argument,
                    // such as in a path, are copied as they are.
                    FormattedText += arg->Value;
                    endExpected = true;
                }
                else
                {
                    FormattedText += L'{';
                }
            }
            else if (endExpected)
            {
                if (character != L'}')
                    throw StringFormatterException (SRC_POS, subject);
                endExpected = false;
            }
            else if (character == L'{')
            {
                numberExpected = true;
            }
            else if (character == L'}')
            {
                // A "}" outside a placeholder must be doubled: the first one is written, and the
                // next character must be the second.
                FormattedText += L'}';
                endExpected = true;
            }
            else
            {
                FormattedText += character;
            }
        }

        bool argumentUnused = false;
        for (const StringFormatterArg* arg : args)
            argumentUnused = argumentUnused || (!arg->Unset && !arg->Used);

        // A format that ends right after "{", after "{0" or after a single "}" leaves a flag set
        // and is refused, as is any set argument that is never referenced.
        if (numberExpected || endExpected || argumentUnused)
            throw StringFormatterException (SRC_POS, subject);
    }

    // Clone and Throw copy the exception so it can be stored and rethrown later with its own type.
    Exception* StringFormatterException::Clone () const { return new StringFormatterException (*this); }
    void StringFormatterException::Throw () const { throw StringFormatterException (*this); }
}
