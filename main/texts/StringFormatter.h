#ifndef VARNHOLDE_MAIN_TEXTS_STRINGFORMATTER_H
#define VARNHOLDE_MAIN_TEXTS_STRINGFORMATTER_H

#include <string>

#include <wx/string.h>

#include "main/texts/UserInterfaceException.h"
#include "platform/PlatformBase.h"

namespace Varnholde
{
    // One argument of a StringFormatter; a default-constructed one stands for
    // a position the caller left out.
    struct StringFormatterArg
    {
        StringFormatterArg () : Unset (true), Used (false) { }
        StringFormatterArg (const wxString& value) : Unset (false), Used (false), Value (value) { }
        StringFormatterArg (const std::wstring& value) : Unset (false), Used (false), Value (value) { }
        StringFormatterArg (const wchar_t* value) : Unset (false), Used (false), Value (value) { }
        StringFormatterArg (const std::string& value);
        StringFormatterArg (const char* value);
        StringFormatterArg (wchar_t value) : Unset (false), Used (false), Value (value) { }
        StringFormatterArg (char value);
        StringFormatterArg (int32 value);
        StringFormatterArg (uint32 value);
        StringFormatterArg (int64 value);
        StringFormatterArg (uint64 value);

        bool Unset;
        bool Used;
        wxString Value;
    };

    // Fills the numbered placeholders "{0}" to "{9}" of a text; "{{" and "}}"
    // stand for single braces. Strict: a placeholder without its argument, an
    // argument never named, or an unbalanced brace is a program error,
    // StringFormatterException (with the text as subject), never a half-filled
    // text. Used as a temporary: wxString (StringFormatter (L"{0} s", n)).
    class StringFormatter
    {
    public:
        StringFormatter (const wxString& format,
            StringFormatterArg arg0 = StringFormatterArg(), StringFormatterArg arg1 = StringFormatterArg(),
            StringFormatterArg arg2 = StringFormatterArg(), StringFormatterArg arg3 = StringFormatterArg(),
            StringFormatterArg arg4 = StringFormatterArg(), StringFormatterArg arg5 = StringFormatterArg(),
            StringFormatterArg arg6 = StringFormatterArg(), StringFormatterArg arg7 = StringFormatterArg(),
            StringFormatterArg arg8 = StringFormatterArg(), StringFormatterArg arg9 = StringFormatterArg());
        virtual ~StringFormatter () { }

        operator wxString () const { return FormattedText; }

    protected:
        wxString FormattedText;
    };

    class StringFormatterException : public UserInterfaceException
    {
    public:
        StringFormatterException (const std::string& message, const std::wstring& format) : UserInterfaceException (message, format) { }
        ~StringFormatterException () override { }

        Exception* Clone () const override;
        [[noreturn]] void Throw () const override;
    };
}

#endif
