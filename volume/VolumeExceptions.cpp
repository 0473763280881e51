#include "volume/VolumeExceptions.h"

#include "platform/SerializerFactory.h"

namespace Varnholde
{
    VARNHOLDE_CIPHER_EXCEPTIONS (VARNHOLDE_DEFINE_EXCEPTION)
    VARNHOLDE_PASSWORD_EXCEPTIONS (VARNHOLDE_DEFINE_EXCEPTION)
    VARNHOLDE_VOLUME_EXCEPTIONS (VARNHOLDE_DEFINE_EXCEPTION)

    // Kept beside the classes' Clone: every program that can raise or catch
    // one of them links this file, and with it the registrations, so an error
    // sent by the core service comes back with its own class.
    static const SerializerFactory::Registration CipherExceptionRegistration {
        VARNHOLDE_CIPHER_EXCEPTIONS (VARNHOLDE_SERIALIZABLE_ENTRY)
    };

    static const SerializerFactory::Registration VolumeExceptionRegistration {
        VARNHOLDE_VOLUME_EXCEPTIONS (VARNHOLDE_SERIALIZABLE_ENTRY)
    };

    static const SerializerFactory::Registration PasswordExceptionRegistration {
        VARNHOLDE_PASSWORD_EXCEPTIONS (VARNHOLDE_SERIALIZABLE_ENTRY)
    };
}
