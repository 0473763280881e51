#ifndef VARNHOLDE_PLATFORM_EXCEPTION_H
#define VARNHOLDE_PLATFORM_EXCEPTION_H

#include <exception>
#include <string>

#include "platform/Serializable.h"
#include "platform/SharedPtr.h"
#include "platform/SourcePosition.h"
#include "platform/Stream.h"

namespace Varnholde
{
    // Root of every error of the system. Message is the source position of
    // the throw ("Varnholde::Class::Operation:LINE", from SRC_POS); Subject
    // names what the error is about (usually a path) and is often empty. It
    // never holds a secret: exceptions are shown, logged and sent to other
    // processes.
    //
    // An exception crosses threads as a Clone and processes serialised; on
    // the other side Throw raises it again with its own class (see
    // ExceptionBoundary.h).
    class Exception : public std::exception, public Serializable
    {
    public:
        Exception () { }
        explicit Exception (const std::string& message) : Message (message) { }
        Exception (const std::string& message, const std::wstring& subject) : Message (message), Subject (subject) { }
        Exception (const Exception&) = default;
        Exception& operator= (const Exception&) = default;
        ~Exception () override { }

        const char* what () const noexcept override { return Message.c_str(); }
        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;
        // A new heap copy with the object's own class; the caller owns it.
        virtual Exception* Clone () const;
        // Throws a copy with the object's own class.
        [[noreturn]] virtual void Throw () const;
        virtual const std::wstring& GetSubject () const { return Subject; }

        static Serializable* CreateInstance ();

    protected:
        std::string Message;
        std::wstring Subject;
    };
}

// Declaring exception classes
// ---------------------------
// A class without fields of its own, in a header:
//     VARNHOLDE_DECLARE_EXCEPTION (VolumeProtected, VolumeException);
// and in the matching .cpp file, inside namespace Varnholde:
//     VARNHOLDE_DEFINE_EXCEPTION (VolumeProtected)
// plus its registration (SerializerFactory.h), so that it crosses processes
// with its own class. The .cpp file then holds the class's vtable, which keeps
// the file, and with it the registration, in every program that uses the class.
//
// A family (a subsystem's exceptions) is easiest kept as one list macro that
// the header, the .cpp file and the registration all expand:
//     #define VARNHOLDE_VOLUME_EXCEPTIONS(E) E (VolumeProtected, VolumeException) E (VolumeReadOnly, VolumeException)
// (one entry per line in practice, as in PlatformExceptions.h), then
//     VARNHOLDE_VOLUME_EXCEPTIONS (VARNHOLDE_DECLARE_EXCEPTION_IN_LIST)   // header
//     VARNHOLDE_VOLUME_EXCEPTIONS (VARNHOLDE_DEFINE_EXCEPTION)            // .cpp
//     static const SerializerFactory::Registration VolumeExceptionRegistration {
//         VARNHOLDE_VOLUME_EXCEPTIONS (VARNHOLDE_SERIALIZABLE_ENTRY)
//     };
//
// An intermediate base that is caught but never sent on its own (it keeps
// its base's Clone and Throw and is not registered):
//     VARNHOLDE_DECLARE_EXCEPTION_BASE (VolumeException, Exception);
//
// Throwing: throw VolumeProtected (SRC_POS) or (SRC_POS, path).

#define VARNHOLDE_EXCEPTION_CONSTRUCTORS(className, baseName) \
    className () { } \
    explicit className (const std::string& message) : baseName (message) { } \
    className (const std::string& message, const std::wstring& subject) : baseName (message, subject) { } \
    className (const className&) = default; \
    className& operator= (const className&) = default;

#define VARNHOLDE_DECLARE_EXCEPTION_BASE(className, baseName) \
    class className : public baseName \
    { \
    public: \
        VARNHOLDE_EXCEPTION_CONSTRUCTORS (className, baseName) \
    }

#define VARNHOLDE_DECLARE_EXCEPTION(className, baseName) \
    class className : public baseName \
    { \
    public: \
        VARNHOLDE_EXCEPTION_CONSTRUCTORS (className, baseName) \
        ::Varnholde::Exception* Clone () const override; \
        [[noreturn]] void Throw () const override; \
        static ::Varnholde::Serializable* CreateInstance (); \
    }

#define VARNHOLDE_DECLARE_EXCEPTION_IN_LIST(className, baseName) VARNHOLDE_DECLARE_EXCEPTION (className, baseName);

// Clone, Throw and CreateInstance of a class; usable on its own and in a list macro.
#define VARNHOLDE_DEFINE_EXCEPTION(className, ...) \
    ::Varnholde::Exception* className::Clone () const { return new className (*this); } \
    void className::Throw () const { throw className (*this); } \
    ::Varnholde::Serializable* className::CreateInstance () { return new className(); }

#endif
