/*
 * Implements SystemException. Each constructor first records an error code, either taken from
 * errno or passed in. It then sets a message, built from a source position or taken from a given
 * string, and an optional subject. The error code is serialized after the base exception's fields,
 * and GetSystemText turns it into text only when asked. A static registration at the end makes the
 * type known to SerializerFactory.
 */
#include "platform/SystemException.h"

#include <cerrno>
#include <cstring>

#include "platform/FilesystemPath.h"
#include "platform/SerializerFactory.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    // In every constructor ErrorCode is initialised before the body builds
    // Message and Subject: allocation and locale conversion may set errno.

    SystemException::SystemException () : ErrorCode (errno)
    {
    }

    SystemException::SystemException (const SourcePosition& position) : ErrorCode (errno)
    {
        Message = position;
    }

    SystemException::SystemException (const SourcePosition& position, const std::string& subject) : ErrorCode (errno)
    {
        Message = position;
        // Converting the subject may itself change errno, but ErrorCode has already been read by
        // then.
        Subject = StringConverter::ToWide (subject);
    }

    SystemException::SystemException (const SourcePosition& position, const std::wstring& subject) : ErrorCode (errno)
    {
        Message = position;
        Subject = subject;
    }

    SystemException::SystemException (const SourcePosition& position, const FilesystemPath& subject) : ErrorCode (errno)
    {
        Message = position;
        Subject = subject;
    }

    // Used for POSIX-thread calls, whose returned status is the error, so errno is not read.
    SystemException::SystemException (const SourcePosition& position, int64 errorCode) : ErrorCode (errorCode)
    {
        Message = position;
    }

    SystemException::SystemException (const std::string& message) : ErrorCode (errno)
    {
        Message = message;
    }

    SystemException::SystemException (const std::string& message, const std::string& subject) : ErrorCode (errno)
    {
        Message = message;
        Subject = StringConverter::ToWide (subject);
    }

    SystemException::SystemException (const std::string& message, const std::wstring& subject) : ErrorCode (errno)
    {
        Message = message;
        Subject = subject;
    }

    // Unlike the other constructors, this one passes the message to the Exception constructor
    // instead of assigning it in the body.
    SystemException::SystemException (const std::string& message, int64 errorCode) : Exception (message), ErrorCode (errorCode)
    {
    }

    VARNHOLDE_DEFINE_EXCEPTION (SystemException)

    void SystemException::Deserialize (SharedPtr<Stream> stream)
    {
        // The base fields come first in both directions, so Deserialize reads in the same order
        // that Serialize writes.
        Exception::Deserialize (stream);
        Serializer serializer (stream);
        serializer.Deserialize ("ErrorCode", ErrorCode);
    }

    void SystemException::Serialize (SharedPtr<Stream> stream) const
    {
        Exception::Serialize (stream);
        Serializer serializer (stream);
        serializer.Serialize ("ErrorCode", ErrorCode);
    }

    std::wstring SystemException::GetSystemText () const
    {
        // The GNU strerror_r returns its text, either in the buffer or static.
        char buffer[256];
        // The cast narrows the stored 64-bit code to the int that strerror_r takes.
        const char* text = strerror_r (static_cast<int> (ErrorCode), buffer, sizeof (buffer));
        return StringConverter::ToWide (text);
    }

    static const SerializerFactory::Registration SystemExceptionRegistration {
        VARNHOLDE_SERIALIZABLE_ENTRY (SystemException)
    };
}
