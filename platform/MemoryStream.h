#ifndef VARNHOLDE_PLATFORM_MEMORYSTREAM_H
#define VARNHOLDE_PLATFORM_MEMORYSTREAM_H

#include <vector>

#include "platform/ErasingAllocator.h"
#include "platform/Stream.h"

namespace Varnholde
{
    // A stream over bytes in memory. Reads consume from the first byte on,
    // writes append at the end, independently of each other, so an object
    // written to a memory stream can be read back from the same stream.
    // Its bytes are wiped when released: requests and responses passing
    // through it carry passwords.
    class MemoryStream : public Stream
    {
    public:
        MemoryStream () : ReadOffset (0) { }
        explicit MemoryStream (const ConstBufferPtr& data);
        ~MemoryStream () override { }

        // Reading a stream that never held a byte is a usage error
        // (ParameterIncorrect), unlike reading past the end (0 bytes).
        uint64 Read (const BufferPtr& buffer) override;
        void ReadCompleteBuffer (const BufferPtr& buffer) override;
        void Write (const ConstBufferPtr& data) override;

        // Every byte the stream holds, read or not; valid until the next Write.
        operator ConstBufferPtr () const;

    protected:
        std::vector<byte, ErasingAllocator<byte>> Bytes;
        size_t ReadOffset;
    };
}

#endif
