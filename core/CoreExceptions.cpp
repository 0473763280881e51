/*
 * Defines the four hand-written core exception classes and every class of the list macro, and
 * registers each with the serializer factory at static initialisation, so that a serialised one is
 * rebuilt as its own class.
 */
#include "core/CoreExceptions.h"

#include "platform/SerializerFactory.h"

namespace Varnholde
{
    VARNHOLDE_DEFINE_EXCEPTION (ElevationFailed)
    VARNHOLDE_DEFINE_EXCEPTION (ElevationRefused)
    VARNHOLDE_DEFINE_EXCEPTION (ElevationWarning)
    VARNHOLDE_DEFINE_EXCEPTION (RootDeviceUnavailable)
    VARNHOLDE_CORE_EXCEPTIONS (VARNHOLDE_DEFINE_EXCEPTION)

    static const SerializerFactory::Registration CoreExceptionRegistration {
        VARNHOLDE_SERIALIZABLE_ENTRY (ElevationFailed)
        VARNHOLDE_SERIALIZABLE_ENTRY (ElevationRefused)
        VARNHOLDE_SERIALIZABLE_ENTRY (ElevationWarning)
        VARNHOLDE_SERIALIZABLE_ENTRY (RootDeviceUnavailable)
        VARNHOLDE_CORE_EXCEPTIONS (VARNHOLDE_SERIALIZABLE_ENTRY)
    };
}
