#ifndef VARNHOLDE_VOLUME_HASH_H
#define VARNHOLDE_VOLUME_HASH_H

#include <list>
#include <string>

#include "platform/Buffer.h"
#include "platform/SharedPtr.h"

namespace Varnholde
{
    class Hash;
    typedef std::list<SharedPtr<Hash> > HashList;

    // An incremental hash computation with a name: any number of ProcessData
    // calls, then GetDigest. GetDigest leaves the computation as it is; only
    // Init starts a new one. The context is kept in a secure buffer. One
    // thread at a time.
    class Hash
    {
    public:
        virtual ~Hash () { }

        // Writes the digest to the start of the buffer; ParameterIncorrect
        // when the buffer cannot hold GetDigestSize() bytes.
        virtual void GetDigest (const BufferPtr& buffer) = 0;
        virtual size_t GetBlockSize () const = 0;
        virtual size_t GetDigestSize () const = 0;
        virtual std::wstring GetName () const = 0;
        virtual SharedPtr<Hash> CreateNew () const = 0;
        virtual void Init () = 0;
        virtual void ProcessData (const ConstBufferPtr& data) = 0;
        // ParameterIncorrect for empty data.
        virtual void ValidateDataParameters (const ConstBufferPtr& data) const;
        // ParameterIncorrect unless the buffer is exactly GetDigestSize() bytes.
        virtual void ValidateDigestParameters (const BufferPtr& buffer) const;

        bool IsDeprecated () const { return Deprecated; }

        static HashList GetAvailableAlgorithms ();

    protected:
        Hash () : Deprecated (false) { }
        Hash (const Hash&) = delete;
        Hash& operator= (const Hash&) = delete;

        void CheckDigestRoom (const BufferPtr& buffer) const;

        SecureBuffer Context;
        bool Deprecated;
    };

    // GOST R 34.11-2012 with a 512-bit digest, in the volume format's form.
    class Stribog : public Hash
    {
    public:
        Stribog ();

        void GetDigest (const BufferPtr& buffer) override;
        size_t GetBlockSize () const override { return 64; }
        size_t GetDigestSize () const override { return 64; }
        std::wstring GetName () const override { return L"GOST R 34.11-2012"; }
        SharedPtr<Hash> CreateNew () const override { return SharedPtr<Hash> (new Stribog()); }
        void Init () override;
        void ProcessData (const ConstBufferPtr& data) override;
    };

    // GOST R 34.11-94 with a zero start vector, in the volume format's form.
    class GostHash : public Hash
    {
    public:
        GostHash ();

        void GetDigest (const BufferPtr& buffer) override;
        size_t GetBlockSize () const override { return 32; }
        size_t GetDigestSize () const override { return 32; }
        std::wstring GetName () const override { return L"GOST R 34.11-94"; }
        SharedPtr<Hash> CreateNew () const override { return SharedPtr<Hash> (new GostHash()); }
        void Init () override;
        void ProcessData (const ConstBufferPtr& data) override;
    };

    class Whirlpool : public Hash
    {
    public:
        Whirlpool ();

        void GetDigest (const BufferPtr& buffer) override;
        size_t GetBlockSize () const override { return 64; }
        size_t GetDigestSize () const override { return 64; }
        std::wstring GetName () const override { return L"Whirlpool"; }
        SharedPtr<Hash> CreateNew () const override { return SharedPtr<Hash> (new Whirlpool()); }
        void Init () override;
        void ProcessData (const ConstBufferPtr& data) override;
    };
}

#endif
