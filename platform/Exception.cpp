#include "platform/Exception.h"

#include "platform/ExecutedProcessFailed.h"
#include "platform/PlatformExceptions.h"
#include "platform/SerializerFactory.h"

namespace Varnholde
{
    VARNHOLDE_DEFINE_EXCEPTION (Exception)

    void Exception::Deserialize (SharedPtr<Stream> stream)
    {
        Serializer serializer (stream);
        serializer.Deserialize ("Message", Message);
        serializer.Deserialize ("Subject", Subject);
    }

    void Exception::Serialize (SharedPtr<Stream> stream) const
    {
        Serializable::Serialize (stream);

        Serializer serializer (stream);
        serializer.Serialize ("Message", Message);
        serializer.Serialize ("Subject", Subject);
    }

    // The root, ExecutedProcessFailed and the field-less platform classes.
    // Held here because this file is part of every program that has an
    // exception at all. SystemException registers itself.
    static const SerializerFactory::Registration PlatformExceptionRegistration {
        VARNHOLDE_SERIALIZABLE_ENTRY (Exception)
        VARNHOLDE_SERIALIZABLE_ENTRY (ExecutedProcessFailed)
        VARNHOLDE_PLATFORM_EXCEPTIONS (VARNHOLDE_SERIALIZABLE_ENTRY)
    };
}
