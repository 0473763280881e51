/*
 * Keeps a byte vector that Write appends to and Read consumes through a separate offset, so data
 * written earlier can be read back later.
 */
#include "platform/MemoryStream.h"

#include <algorithm>

#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    MemoryStream::MemoryStream (const ConstBufferPtr& data)
        : Bytes (data.GetData(), data.GetData() + data.Size()), ReadOffset (0)
    {
    }

    uint64 MemoryStream::Read (const BufferPtr& buffer)
    {
        if (Bytes.empty())
            throw ParameterIncorrect (SRC_POS);

        // Copies at most what remains: with 10 bytes, offset 8 and a 4-byte buffer, count is 2; at
        // the end it is 0.
        size_t count = std::min (buffer.Size(), Bytes.size() - ReadOffset);
        buffer.CopyFrom (ConstBufferPtr (Bytes.data(), Bytes.size()).GetRange (ReadOffset, count));

        ReadOffset += count;
        return count;
    }

    void MemoryStream::ReadCompleteBuffer (const BufferPtr& buffer)
    {
        if (Read (buffer) != buffer.Size())
            throw InsufficientData (SRC_POS);
    }

    void MemoryStream::Write (const ConstBufferPtr& data)
    {
        Bytes.insert (Bytes.end(), data.GetData(), data.GetData() + data.Size());
    }

    // The view points into the vector, and a later Write may reallocate that vector and leave the
    // view dangling.
    MemoryStream::operator ConstBufferPtr () const
    {
        return ConstBufferPtr (Bytes.data(), Bytes.size());
    }
}
