#ifndef VARNHOLDE_PLATFORM_SYSTEMEXCEPTION_H
#define VARNHOLDE_PLATFORM_SYSTEMEXCEPTION_H

#include "platform/Exception.h"
#include "platform/PlatformBase.h"

namespace Varnholde
{
    class FilesystemPath;

    // A failed operating-system call. ErrorCode is errno, read as the very
    // first step of construction, before any text of the exception is built:
    //     if (fd == -1)
    //         throw SystemException (SRC_POS, path);
    // Throw directly after the failing call, with a subject that already
    // exists (building it at the throw site may itself disturb errno); a
    // path is passed as it is and copied only after errno has been read.
    // POSIX-thread functions return their error instead of setting errno:
    //     throw SystemException (SRC_POS, status);
    class SystemException : public Exception
    {
    public:
        SystemException ();
        explicit SystemException (const SourcePosition& position);
        SystemException (const SourcePosition& position, const std::string& subject);
        SystemException (const SourcePosition& position, const std::wstring& subject);
        SystemException (const SourcePosition& position, const FilesystemPath& subject);
        SystemException (const SourcePosition& position, int64 errorCode);
        explicit SystemException (const std::string& message);
        SystemException (const std::string& message, const std::string& subject);
        SystemException (const std::string& message, const std::wstring& subject);
        SystemException (const std::string& message, int64 errorCode);
        SystemException (const SystemException&) = default;
        SystemException& operator= (const SystemException&) = default;

        Exception* Clone () const override;
        [[noreturn]] void Throw () const override;
        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;
        static Serializable* CreateInstance ();

        int64 GetErrorCode () const { return ErrorCode; }
        // The C library's text for ErrorCode, in the current locale.
        std::wstring GetSystemText () const;

    protected:
        int64 ErrorCode;
    };
}

#endif
