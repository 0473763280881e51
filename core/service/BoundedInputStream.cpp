/*
 * Every read first reserves its whole buffer size against the limit, before the source is touched,
 * so a read that would pass the limit takes nothing.
 */
#include "core/service/BoundedInputStream.h"

#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    uint64 BoundedInputStream::Read (const BufferPtr& buffer)
    {
        Reserve (buffer.Size());
        const uint64 count = Source->Read (buffer);
        // Read then gives back what the source did not deliver: with a buffer of 8 and 4 bytes
        // returned, Consumed rises by 8 and falls by 4.
        Consumed -= buffer.Size() - count;
        return count;
    }

    void BoundedInputStream::ReadCompleteBuffer (const BufferPtr& buffer)
    {
        Reserve (buffer.Size());
        Source->ReadCompleteBuffer (buffer);
    }

    void BoundedInputStream::Reserve (uint64 size)
    {
        // Consumed never exceeds Limit, so this subtraction cannot wrap.
        if (size > Limit - Consumed)
            throw ParameterTooLarge (SRC_POS);
        Consumed += size;
    }

    void BoundedInputStream::Write (const ConstBufferPtr&)
    {
        throw NotApplicable (SRC_POS);
    }
}
