/*
 * Turns a caught exception into an owned Exception, and raises a received one again, using a
 * rethrow and dynamic casts.
 */
#include "platform/ExceptionBoundary.h"

#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    Exception* ExceptionBoundary::CaptureCurrent (const SourcePosition& catchingPosition)
    {
        try
        {
            // Rethrows the exception being handled so the clauses below can sort it by type; with
            // none being handled, std::terminate is called.
            throw;
        }
        catch (const std::exception& caught)
        {
            return Capture (caught, catchingPosition);
        }
        catch (...)
        {
            return new UnknownException (catchingPosition);
        }
    }

    Exception* ExceptionBoundary::Capture (const std::exception& caught, const SourcePosition& catchingPosition)
    {
        const Exception* exception = dynamic_cast<const Exception*> (&caught);
        // An Exception keeps its own class, message and subject through Clone.
        if (exception)
            return exception->Clone();

        // A text that cannot be converted sends the conversion failure instead.
        try
        {
            return new ExternalException (catchingPosition, StringConverter::ToExceptionString (caught));
        }
        catch (const Exception& conversionFailure)
        {
            return conversionFailure.Clone();
        }
    }

    void ExceptionBoundary::ThrowIfException (const Serializable& received)
    {
        const Exception* exception = dynamic_cast<const Exception*> (&received);
        if (exception)
            exception->Throw();
    }
}
