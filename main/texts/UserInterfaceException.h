#ifndef VARNHOLDE_MAIN_TEXTS_USERINTERFACEEXCEPTION_H
#define VARNHOLDE_MAIN_TEXTS_USERINTERFACEEXCEPTION_H

#include <string>

#include <wx/string.h>

#include "platform/Exception.h"

namespace Varnholde
{
    // Errors of the user-interface side. They never leave the user's
    // process, so none of them is registered with the serializer factory.
    class UserInterfaceException : public Exception
    {
    public:
        explicit UserInterfaceException (const std::string& message) : Exception (message) { }
        UserInterfaceException (const std::string& message, const std::wstring& subject) : Exception (message, subject) { }
        ~UserInterfaceException () override { }

        Exception* Clone () const override;
        [[noreturn]] void Throw () const override;
    };

    // An error whose text for the user is already composed; what() stays the
    // source position.
    class ErrorMessage : public UserInterfaceException
    {
    public:
        ErrorMessage (const std::string& message, const wxString& messageText)
            : UserInterfaceException (message), MessageText (messageText) { }
        ~ErrorMessage () override { }

        Exception* Clone () const override;
        [[noreturn]] void Throw () const override;

        wxString MessageText;
    };

    // A volume that opened, but whose filesystem the mount command did not
    // mount; the text tells the volume and the command's own words. The
    // device walk of the auto-mount passes such a volume over.
    class FilesystemNotMounted : public ErrorMessage
    {
    public:
        FilesystemNotMounted (const std::string& message, const wxString& messageText) : ErrorMessage (message, messageText) { }
        ~FilesystemNotMounted () override { }

        Exception* Clone () const override;
        [[noreturn]] void Throw () const override;
    };

    // A value the command needs was not given, and the user may not be
    // asked; the subject names it as the command line gives it.
    class MissingArgument : public UserInterfaceException
    {
    public:
        MissingArgument (const std::string& message, const std::wstring& argumentName) : UserInterfaceException (message, argumentName) { }
        ~MissingArgument () override { }

        Exception* Clone () const override;
        [[noreturn]] void Throw () const override;
    };

    // The input ended (Ctrl+D, or the end of what a script piped in) while a
    // question waited for its answer.
    class EndOfInput : public UserInterfaceException
    {
    public:
        explicit EndOfInput (const std::string& message) : UserInterfaceException (message) { }
        ~EndOfInput () override { }

        Exception* Clone () const override;
        [[noreturn]] void Throw () const override;
    };
}

#endif
