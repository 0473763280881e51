/*
 * Implements bounds-checked views over bytes and an owning heap block, plus a variant that wipes
 * its bytes before releasing them. Range requests on views and buffers share one check that cannot
 * overflow. Buffer keeps DataPtr and DataSize in step: null and zero when unallocated.
 * SecureBuffer's Free erases before freeing, and both its destructor and a resize through Allocate
 * reach that Free.
 */
#include "platform/Buffer.h"

#include "platform/Memory.h"
#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    namespace
    {
        // offset + size must not pass the end; the sum is never formed, so a
        // range that would wrap around is refused as well.
        bool RangeInside (size_t offset, size_t size, size_t limit)
        {
            // Example: offset 8, size 8, limit 16 passes, since 8 <= 16 - 8. Offset 8 with size
            // SIZE_MAX fails here, whereas offset + size would wrap around to 7 and pass.
            return offset <= limit && size <= limit - offset;
        }
    }

    ConstBufferPtr ConstBufferPtr::GetRange (size_t offset, size_t size) const
    {
        if (!RangeInside (offset, size, DataSize))
            throw ParameterIncorrect (SRC_POS);

        return ConstBufferPtr (DataPtr + offset, size);
    }

    void BufferPtr::CopyFrom (const ConstBufferPtr& source) const
    {
        if (source.Size() > DataSize)
            throw ParameterTooLarge (SRC_POS);

        Memory::Copy (DataPtr, source.GetData(), source.Size());
    }

    BufferPtr BufferPtr::GetRange (size_t offset, size_t size) const
    {
        if (!RangeInside (offset, size, DataSize))
            throw ParameterIncorrect (SRC_POS);

        return BufferPtr (DataPtr + offset, size);
    }

    Buffer::Buffer () : DataPtr (nullptr), DataSize (0)
    {
    }

    Buffer::Buffer (size_t size) : DataPtr (nullptr), DataSize (0)
    {
        Allocate (size);
    }

    Buffer::~Buffer ()
    {
        // Buffer::Free is named explicitly. A SecureBuffer has already wiped and freed its block
        // in its own destructor, leaving DataPtr null, so this does nothing for it.
        if (DataPtr)
            Buffer::Free();
    }

    void Buffer::Allocate (size_t size)
    {
        // A zero size is refused; IsAllocated reads DataSize 0 as unallocated.
        if (size < 1)
            throw ParameterIncorrect (SRC_POS);

        if (DataPtr)
        {
            if (DataSize == size)
                return;
            Free();
        }

        try
        {
            DataPtr = static_cast<byte*> (Memory::Allocate (size));
            DataSize = size;
        }
        catch (...)
        {
            // Memory::Allocate may throw after Free has already run, so both fields return to the
            // unallocated state instead of naming the released block.
            DataPtr = nullptr;
            DataSize = 0;
            throw;
        }
    }

    void Buffer::CopyFrom (const ConstBufferPtr& source)
    {
        if (IsAllocated())
        {
            if (DataSize < source.Size())
                throw ParameterTooLarge (SRC_POS);
        }
        else
            Allocate (source.Size());

        Memory::Copy (DataPtr, source.GetData(), source.Size());
    }

    void Buffer::Erase ()
    {
        if (DataSize > 0)
            Memory::Erase (DataPtr, DataSize);
    }

    void Buffer::Free ()
    {
        // Freeing an unallocated buffer is an error, which is why the destructors test DataPtr
        // first.
        if (!DataPtr)
            throw NotInitialized (SRC_POS);

        Memory::Free (DataPtr);
        DataPtr = nullptr;
        DataSize = 0;
    }

    BufferPtr Buffer::GetRange (size_t offset, size_t size) const
    {
        if (!RangeInside (offset, size, DataSize))
            throw ParameterIncorrect (SRC_POS);

        return BufferPtr (DataPtr + offset, size);
    }

    void Buffer::Zero ()
    {
        if (DataSize > 0)
            Memory::Zero (DataPtr, DataSize);
    }

    SecureBuffer::SecureBuffer (size_t size)
    {
        Allocate (size);
    }

    SecureBuffer::~SecureBuffer ()
    {
        if (DataPtr && DataSize != 0)
            SecureBuffer::Free();
    }

    void SecureBuffer::Allocate (size_t size)
    {
        // The wipe of an old block comes from Free, which Buffer::Allocate calls virtually when
        // the size changes.
        Buffer::Allocate (size);
    }

    void SecureBuffer::Free ()
    {
        if (!DataPtr)
            throw NotInitialized (SRC_POS);

        // Erase must come before Buffer::Free, which sets DataSize to zero; in the other order
        // nothing would be wiped.
        Erase();
        Buffer::Free();
    }
}
