#include "platform/ExecutedProcessFailed.h"

namespace Varnholde
{
    Exception* ExecutedProcessFailed::Clone () const
    {
        return new ExecutedProcessFailed (*this);
    }

    void ExecutedProcessFailed::Throw () const
    {
        throw ExecutedProcessFailed (*this);
    }

    Serializable* ExecutedProcessFailed::CreateInstance ()
    {
        return new ExecutedProcessFailed();
    }

    void ExecutedProcessFailed::Deserialize (SharedPtr<Stream> stream)
    {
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
