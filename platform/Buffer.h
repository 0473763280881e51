#ifndef VARNHOLDE_PLATFORM_BUFFER_H
#define VARNHOLDE_PLATFORM_BUFFER_H

#include "platform/PlatformBase.h"

namespace Varnholde
{
    class BufferPtr;

    // Non-owning view of read-only bytes; valid only while the viewed memory lives.
    class ConstBufferPtr
    {
    public:
        ConstBufferPtr () : DataPtr (nullptr), DataSize (0) { }
        ConstBufferPtr (const byte* data, size_t size) : DataPtr (data), DataSize (size) { }
        virtual ~ConstBufferPtr () { }

        const byte* GetData () const { return DataPtr; }
        // A view of bytes [offset, offset + size); ParameterIncorrect when that
        // does not lie inside this view.
        ConstBufferPtr GetRange (size_t offset, size_t size) const;
        size_t Size () const { return DataSize; }

    protected:
        const byte* DataPtr;
        size_t DataSize;
    };

    // Non-owning view of writable bytes.
    class BufferPtr
    {
    public:
        BufferPtr () : DataPtr (nullptr), DataSize (0) { }
        BufferPtr (byte* data, size_t size) : DataPtr (data), DataSize (size) { }
        virtual ~BufferPtr () { }

        // Copies the source to the start of the view; the rest stays.
        // ParameterTooLarge when the source is larger than the view.
        void CopyFrom (const ConstBufferPtr& source) const;
        byte* GetData () const { return DataPtr; }
        BufferPtr GetRange (size_t offset, size_t size) const;
        size_t Size () const { return DataSize; }
        operator ConstBufferPtr () const { return ConstBufferPtr (DataPtr, DataSize); }

    protected:
        byte* DataPtr;
        size_t DataSize;
    };

    // Owns one heap block. Never copied; bytes move between buffers only
    // through CopyFrom and views.
    class Buffer
    {
    public:
        Buffer ();
        explicit Buffer (size_t size);
        Buffer (const Buffer&) = delete;
        Buffer& operator= (const Buffer&) = delete;
        virtual ~Buffer ();

        // Holds exactly `size` bytes afterwards; the same size keeps block and
        // content, another size releases the old block first (through the
        // virtual Free, so a secure buffer wipes it).
        virtual void Allocate (size_t size);
        // An unallocated buffer takes the source's size; an allocated one must
        // be at least as large and keeps its tail and its size.
        virtual void CopyFrom (const ConstBufferPtr& source);
        virtual byte* GetData () const { return DataPtr; }
        virtual void Erase ();
        virtual void Free ();
        virtual BufferPtr GetRange (size_t offset, size_t size) const;
        virtual size_t Size () const { return DataSize; }
        virtual bool IsAllocated () const { return DataSize != 0; }
        virtual void Zero ();

        virtual operator byte* () const { return DataPtr; }
        virtual operator BufferPtr () const { return BufferPtr (DataPtr, DataSize); }
        virtual operator ConstBufferPtr () const { return ConstBufferPtr (DataPtr, DataSize); }

    protected:
        byte* DataPtr;
        size_t DataSize;
    };

    // A buffer for secrets (keys, passwords, PINs, decrypted headers): its
    // bytes are overwritten with zeros on every path that gives the block back.
    class SecureBuffer : public Buffer
    {
    public:
        SecureBuffer () { }
        explicit SecureBuffer (size_t size);
        ~SecureBuffer () override;

        void Allocate (size_t size) override;
        void Free () override;
    };
}

#endif
