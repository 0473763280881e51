#ifndef VARNHOLDE_PLATFORM_STREAM_H
#define VARNHOLDE_PLATFORM_STREAM_H

#include "platform/Buffer.h"
#include "platform/PlatformBase.h"

namespace Varnholde
{
    // A byte channel under the serializer. Streams lock nothing: one thread at
    // a time. Streams handed to the serializer live in a SharedPtr<Stream>.
    class Stream
    {
    public:
        virtual ~Stream () { }

        // Reads at most buffer.Size() bytes into the start of the buffer;
        // returns how many, 0 when no more data comes.
        virtual uint64 Read (const BufferPtr& buffer) = 0;
        // Fills the whole buffer or throws InsufficientData.
        virtual void ReadCompleteBuffer (const BufferPtr& buffer) = 0;
        // Writes every byte of data, in order.
        virtual void Write (const ConstBufferPtr& data) = 0;

    protected:
        Stream () { }
    };
}

#endif
