/*
 * Defines the copy, rethrow and factory members of ExecutedProcessFailed, and carries its three
 * extra fields through serialisation after the base ones.
 */
#include "platform/ExecutedProcessFailed.h"

namespace Varnholde
{
    VARNHOLDE_DEFINE_EXCEPTION (ExecutedProcessFailed)

    void ExecutedProcessFailed::Deserialize (SharedPtr<Stream> stream)
    {
        // Mirrors Serialize: the base Message and Subject come first, then Command, ExitCode and
        // ErrorOutput under the same names.
        Exception::Deserialize (stream);
        Serializer serializer (stream);
        serializer.Deserialize ("Command", Command);
        serializer.Deserialize ("ExitCode", ExitCode);
        serializer.Deserialize ("ErrorOutput", ErrorOutput);
    }

    void ExecutedProcessFailed::Serialize (SharedPtr<Stream> stream) const
    {
        Exception::Serialize (stream);
        Serializer serializer (stream);
        serializer.Serialize ("Command", Command);
        serializer.Serialize ("ExitCode", ExitCode);
        serializer.Serialize ("ErrorOutput", ErrorOutput);
    }
}
