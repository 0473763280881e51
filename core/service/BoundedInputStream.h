#ifndef VARNHOLDE_CORE_SERVICE_BOUNDEDINPUTSTREAM_H
#define VARNHOLDE_CORE_SERVICE_BOUNDEDINPUTSTREAM_H

#include "platform/SharedPtr.h"
#include "platform/Stream.h"

namespace Varnholde
{
    // Reads from another stream, at most Limit bytes in all. A read that
    // would go beyond fails with ParameterTooLarge before it takes anything,
    // so a sender cannot make the reader hold more than that, whatever the
    // counts it sends. Read-only.
    class BoundedInputStream : public Stream
    {
    public:
        BoundedInputStream (SharedPtr<Stream> source, uint64 limit) : Source (source), Limit (limit), Consumed (0) { }
        ~BoundedInputStream () override { }

        uint64 Read (const BufferPtr& buffer) override;
        void ReadCompleteBuffer (const BufferPtr& buffer) override;
        // NotApplicable.
        void Write (const ConstBufferPtr& data) override;

    protected:
        void Reserve (uint64 size);

        SharedPtr<Stream> Source;
        const uint64 Limit;
        uint64 Consumed;
    };
}

#endif
