/*
 * Checks the byte buffers, the views over them and the memory helpers beneath them. The tests
 * cover refused zero sizes, when Allocate keeps or replaces a block, copies between sources and
 * targets of different sizes, range bounds on every holder, and the erasing of a secure buffer
 * before its memory is given up. Most exception checks also name the function that must report the
 * refusal: a zero-size SecureBuffer, for example, is refused from Buffer::Allocate.
 */
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "platform/Buffer.h"
#include "platform/Memory.h"
#include "platform/PlatformExceptions.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        // Writes first, first + 1, and so on, with the byte cast wrapping past 255. A Buffer
        // passed in reaches this function through its conversion to BufferPtr.
        void Fill (const BufferPtr& view, byte first)
        {
            for (size_t i = 0; i < view.Size(); ++i)
                view.GetData()[i] = static_cast<byte> (first + i);
        }

        // Records the bytes a secure buffer holds at the moment it erases
        // them, which is just before its block is given back.
        class ObservedSecureBuffer : public SecureBuffer
        {
        public:
            // The base Erase runs first, so the check sees the bytes exactly as it left them,
            // still in the old block.
            void Erase () override
            {
                SecureBuffer::Erase();
                ++Erasures;
                // Starts true and turns false at the first byte that is not zero.
                ZeroWhenErased = true;
                for (size_t i = 0; i < DataSize; ++i)
                    ZeroWhenErased = ZeroWhenErased && DataPtr[i] == 0;
            }

            int Erasures = 0;
            bool ZeroWhenErased = false;
        };
    }

    TEST (BufferTest, SizeZeroIsRefusedEverywhere)
    {
        // The constructors report their refusal from Buffer::Allocate, while Memory::Allocate
        // reports its own.
        EXPECT_THROW_AT (Buffer (0), ParameterIncorrect, "Varnholde::Buffer::Allocate");
        EXPECT_THROW_AT (SecureBuffer (0), ParameterIncorrect, "Varnholde::Buffer::Allocate");
        EXPECT_THROW_AT (Memory::Allocate (0), ParameterIncorrect, "Varnholde::Memory::Allocate");

        Buffer buffer (8);
        // The refused call leaves the buffer with its earlier 8 bytes.
        EXPECT_THROW_AT (buffer.Allocate (0), ParameterIncorrect, "Varnholde::Buffer::Allocate");
        EXPECT_EQ (8u, buffer.Size());
    }

    TEST (BufferTest, AllocateKeepsTheBlockForTheSameSizeOnly)
    {
        Buffer buffer (16);
        Fill (buffer, 1);
        byte* block = buffer.GetData();

        // For the same size, Allocate keeps both the block and its content.
        buffer.Allocate (16);
        EXPECT_EQ (block, buffer.GetData());
        EXPECT_EQ (1, buffer.GetData()[0]);

        // A different size takes the new size. The block's address is not checked here.
        buffer.Allocate (32);
        EXPECT_EQ (32u, buffer.Size());
        EXPECT_TRUE (buffer.IsAllocated());
    }

    TEST (BufferTest, FailedAllocationLeavesTheBufferEmpty)
    {
        Buffer buffer (16);
        // size_t's maximum cannot be allocated: std::bad_alloc escapes, and the buffer is left
        // unallocated rather than keeping its old 16 bytes.
        EXPECT_THROW (buffer.Allocate (std::numeric_limits<size_t>::max()), std::bad_alloc);
        EXPECT_FALSE (buffer.IsAllocated());
        EXPECT_EQ (nullptr, buffer.GetData());
    }

    TEST (BufferTest, CopyFrom)
    {
        byte source[10];
        Fill (BufferPtr (source, sizeof (source)), 100);

        Buffer larger (16);
        Memory::Zero (larger.GetData(), larger.Size());
        // Ten bytes are copied into the front of the 16-byte buffer. Its size stays 16, and the
        // six bytes after the copy keep their zeros.
        larger.CopyFrom (ConstBufferPtr (source, sizeof (source)));
        EXPECT_EQ (16u, larger.Size());
        EXPECT_EQ (0, std::memcmp (larger.GetData(), source, sizeof (source)));
        for (size_t i = 10; i < 16; ++i)
            EXPECT_EQ (0, larger.GetData()[i]);

        Buffer smaller (8);
        Fill (smaller, 1);
        // A source larger than the buffer throws ParameterTooLarge and leaves the buffer's content
        // unchanged.
        EXPECT_THROW_AT (smaller.CopyFrom (ConstBufferPtr (source, sizeof (source))), ParameterTooLarge, "Varnholde::Buffer::CopyFrom");
        EXPECT_EQ (1, smaller.GetData()[0]);

        Buffer empty;
        // A buffer with no block first allocates the source's size, here 10 bytes.
        empty.CopyFrom (ConstBufferPtr (source, sizeof (source)));
        EXPECT_EQ (10u, empty.Size());
        EXPECT_EQ (0, std::memcmp (empty.GetData(), source, sizeof (source)));

        // An empty source changes nothing in an allocated buffer and cannot
        // size an empty one.
        larger.CopyFrom (ConstBufferPtr());
        EXPECT_EQ (100, larger.GetData()[0]);
        Buffer stillEmpty;
        // Sizing an empty buffer from an empty source comes down to an allocation of 0, which is
        // refused.
        EXPECT_THROW_AT (stillEmpty.CopyFrom (ConstBufferPtr()), ParameterIncorrect, "Varnholde::Buffer::Allocate");
    }

    TEST (BufferTest, FreeOfAnEmptyBufferThrows)
    {
        Buffer buffer;
        // SecureBuffer has a Free of its own, which makes the same refusal.
        EXPECT_THROW_AT (buffer.Free(), NotInitialized, "Varnholde::Buffer::Free");
        SecureBuffer secureBuffer;
        EXPECT_THROW_AT (secureBuffer.Free(), NotInitialized, "Varnholde::SecureBuffer::Free");

        Buffer allocated (4);
        allocated.Free();
        EXPECT_FALSE (allocated.IsAllocated());
    }

    TEST (BufferTest, WholeBufferViewsOfAnEmptyBufferAreNull)
    {
        Buffer buffer;
        // Views of an unallocated buffer have a null pointer and size 0.
        BufferPtr view = buffer;
        ConstBufferPtr constView = buffer;
        EXPECT_EQ (nullptr, view.GetData());
        EXPECT_EQ (0u, view.Size());
        EXPECT_EQ (nullptr, constView.GetData());
        EXPECT_EQ (0u, constView.Size());
    }

    // Every kind of range holder applies the same rule; each row names the
    // holder whose GetRange must refuse or accept the range.
    TEST (BufferTest, GetRangeAcceptsOnlyRangesInside)
    {
        Buffer buffer (16);
        BufferPtr view = buffer;
        ConstBufferPtr constView = buffer;
        const size_t maximum = std::numeric_limits<size_t>::max();

        // A range is inside when offset + size ≤ 16, so {16, 0} is an empty range at the end and
        // is accepted. {maximum, 2} must be refused even though its plain sum wraps around to 1.
        struct { size_t Offset; size_t Size; bool Inside; } ranges[] = {
            { 0, 16, true }, { 4, 8, true }, { 16, 0, true }, { 16, 1, false }, { 17, 0, false },
            { 0, 17, false }, { maximum, 2, false }, { 2, maximum, false }, { maximum, maximum, false },
        };

        for (const auto& range : ranges)
        {
            // Labels each failure with the range that caused it.
            SCOPED_TRACE (std::to_string (range.Offset) + " + " + std::to_string (range.Size));
            if (range.Inside)
            {
                EXPECT_EQ (buffer.GetData() + range.Offset, buffer.GetRange (range.Offset, range.Size).GetData());
                EXPECT_EQ (range.Size, view.GetRange (range.Offset, range.Size).Size());
                EXPECT_EQ (buffer.GetData() + range.Offset, constView.GetRange (range.Offset, range.Size).GetData());
            }
            else
            {
                EXPECT_THROW_AT (buffer.GetRange (range.Offset, range.Size), ParameterIncorrect, "Varnholde::Buffer::GetRange");
                EXPECT_THROW_AT (view.GetRange (range.Offset, range.Size), ParameterIncorrect, "Varnholde::BufferPtr::GetRange");
                EXPECT_THROW_AT (constView.GetRange (range.Offset, range.Size), ParameterIncorrect, "Varnholde::ConstBufferPtr::GetRange");
            }
        }
    }

    TEST (BufferTest, ViewCopyFrom)
    {
        byte target[8] = { 9, 9, 9, 9, 9, 9, 9, 9 };
        byte source[5] = { 1, 2, 3, 4, 5 };
        BufferPtr view (target, sizeof (target));

        // Five bytes are copied into the eight-byte view, and the bytes after them keep their 9s.
        view.CopyFrom (ConstBufferPtr (source, sizeof (source)));
        EXPECT_EQ (5, target[4]);
        EXPECT_EQ (9, target[5]);

        // A four-byte range is too small for five bytes, and the refusal comes from
        // BufferPtr::CopyFrom.
        EXPECT_THROW_AT (view.GetRange (0, 4).CopyFrom (ConstBufferPtr (source, sizeof (source))), ParameterTooLarge,
            "Varnholde::BufferPtr::CopyFrom");
    }

    TEST (BufferTest, SecureBufferErasesBeforeEveryRelease)
    {
        ObservedSecureBuffer buffer;
        buffer.Allocate (32);
        Fill (buffer, 1);

        // The same size keeps block and content and erases nothing.
        buffer.Allocate (32);
        EXPECT_EQ (0, buffer.Erasures);
        EXPECT_EQ (1, buffer.GetData()[0]);

        // Growing the buffer erases the old block once, and every byte of it is zero by then.
        buffer.Allocate (64);
        EXPECT_EQ (1, buffer.Erasures);
        EXPECT_TRUE (buffer.ZeroWhenErased);

        Fill (buffer, 1);
        // The flag is reset so that the erase done by Free is checked on its own.
        buffer.ZeroWhenErased = false;
        buffer.Free();
        EXPECT_EQ (2, buffer.Erasures);
        EXPECT_TRUE (buffer.ZeroWhenErased);
    }

    TEST (MemoryTest, CompareLooksAtSizesFirst)
    {
        const byte low[4] = { 0, 0, 0, 0 };
        const byte high[4] = { 9, 9, 9, 9 };

        // Sizes are compared first: the shorter block gives -1 whatever its bytes, and the longer
        // gives 1.
        EXPECT_EQ (-1, Memory::Compare (high, 3, low, 4));
        EXPECT_EQ (1, Memory::Compare (low, 4, high, 3));
        EXPECT_EQ (0, Memory::Compare (high, 4, high, 4));
        // For equal sizes, only the sign of the result is checked.
        EXPECT_LT (Memory::Compare (low, 4, high, 4), 0);
        EXPECT_GT (Memory::Compare (high, 4, low, 4), 0);
        // Two null blocks of size 0 compare equal.
        EXPECT_EQ (0, Memory::Compare (nullptr, 0, nullptr, 0));
    }

    TEST (MemoryTest, EraseAndZeroClearEveryByte)
    {
        byte block[33];
        std::memset (block, 0xAA, sizeof (block));
        // Exactly 31 bytes are erased, and the bytes on either side keep 0xAA.
        Memory::Erase (block + 1, 31);
        EXPECT_EQ (0xAA, block[0]);
        for (size_t i = 1; i < 32; ++i)
            EXPECT_EQ (0, block[i]);
        EXPECT_EQ (0xAA, block[32]);

        // A null pointer with size 0 is accepted by Erase, Zero and Copy.
        Memory::Erase (nullptr, 0);
        Memory::Zero (nullptr, 0);
        Memory::Copy (nullptr, nullptr, 0);
    }
}
