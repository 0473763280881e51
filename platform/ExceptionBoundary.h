#ifndef VARNHOLDE_PLATFORM_EXCEPTIONBOUNDARY_H
#define VARNHOLDE_PLATFORM_EXCEPTIONBOUNDARY_H

#include <exception>

#include "platform/Exception.h"
#include "platform/Serializable.h"
#include "platform/SourcePosition.h"

namespace Varnholde
{
    // How a failure crosses a thread or process boundary. The sending side
    // turns whatever was thrown into an Exception: an Exception unchanged, any
    // other standard exception into an ExternalException whose Subject is its
    // text, anything else into an UnknownException. Across threads the
    // result is handed over and raised with Throw; across processes it is
    // serialised and the receiver re-creates and raises it.
    //
    // Worker thread:
    //     try { ... }
    //     catch (...) { Failure.Reset (ExceptionBoundary::CaptureCurrent (SRC_POS)); }
    //     ...  if (Failure) Failure->Throw();     // on the waiting thread
    //
    // Process:
    //     try { ... }
    //     catch (...) { SharedPtr<Exception> e (ExceptionBoundary::CaptureCurrent (SRC_POS)); e->Serialize (pipe); }
    //     ...
    //     std::unique_ptr<Serializable> reply (Serializable::DeserializeNew (pipe));
    //     ExceptionBoundary::ThrowIfException (*reply);
    class ExceptionBoundary
    {
    public:
        // Call only inside a catch block; the caller owns the result. The
        // position is that of the catching operation.
        static Exception* CaptureCurrent (const SourcePosition& catchingPosition);
        // The first two kinds only, for boundaries that let anything else pass.
        static Exception* Capture (const std::exception& caught, const SourcePosition& catchingPosition);
        // Raises a received object with its own class when it is an Exception.
        static void ThrowIfException (const Serializable& received);

    private:
        ExceptionBoundary () = delete;
    };
}

#endif
