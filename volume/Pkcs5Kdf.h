#ifndef VARNHOLDE_VOLUME_PKCS5KDF_H
#define VARNHOLDE_VOLUME_PKCS5KDF_H

#include <list>
#include <string>

#include "platform/Buffer.h"
#include "platform/SharedPtr.h"
#include "volume/Hash.h"
#include "volume/VolumePassword.h"

namespace Varnholde
{
    class Pkcs5Kdf;
    typedef std::list<SharedPtr<Pkcs5Kdf> > Pkcs5KdfList;

    // PBKDF2 (RFC 2898) with HMAC over one of the three hashes: header keys
    // from a password and a salt. Stateless; any number of threads at once.
    class Pkcs5Kdf
    {
    public:
        virtual ~Pkcs5Kdf () { }

        // Fills the whole key buffer, with GetIterationCount() iterations.
        virtual void DeriveKey (const BufferPtr& key, const VolumePassword& password, const ConstBufferPtr& salt) const;
        virtual void DeriveKey (const BufferPtr& key, const VolumePassword& password, const ConstBufferPtr& salt, int iterationCount) const = 0;
        virtual SharedPtr<Hash> GetHash () const = 0;
        virtual int GetIterationCount () const = 0;
        virtual std::wstring GetName () const = 0;
        virtual bool IsDeprecated () const { return GetHash()->IsDeprecated(); }

        // In the order in which a header is tried.
        static Pkcs5KdfList GetAvailableAlgorithms ();
        // The key derivation over the hash's class; ParameterIncorrect for
        // a class without one.
        static SharedPtr<Pkcs5Kdf> GetAlgorithm (const Hash& hash);

    protected:
        Pkcs5Kdf () { }
        Pkcs5Kdf (const Pkcs5Kdf&) = delete;
        Pkcs5Kdf& operator= (const Pkcs5Kdf&) = delete;

        // ParameterIncorrect unless key, password and salt are not empty, fit
        // the primitives' 32-bit lengths, and the iteration count is positive.
        void ValidateParameters (const BufferPtr& key, const VolumePassword& password, const ConstBufferPtr& salt, int iterationCount) const;
    };

    class Pkcs5HmacStribog : public Pkcs5Kdf
    {
    public:
        Pkcs5HmacStribog () { }

        using Pkcs5Kdf::DeriveKey;
        void DeriveKey (const BufferPtr& key, const VolumePassword& password, const ConstBufferPtr& salt, int iterationCount) const override;
        SharedPtr<Hash> GetHash () const override { return SharedPtr<Hash> (new Stribog()); }
        int GetIterationCount () const override { return 1000; }
        std::wstring GetName () const override { return L"HMAC-GOST R 34.11-2012"; }
    };

    class Pkcs5HmacGostHash : public Pkcs5Kdf
    {
    public:
        Pkcs5HmacGostHash () { }

        using Pkcs5Kdf::DeriveKey;
        void DeriveKey (const BufferPtr& key, const VolumePassword& password, const ConstBufferPtr& salt, int iterationCount) const override;
        SharedPtr<Hash> GetHash () const override { return SharedPtr<Hash> (new GostHash()); }
        int GetIterationCount () const override { return 1000; }
        std::wstring GetName () const override { return L"HMAC-GOST R 34.11-94"; }
    };

    class Pkcs5HmacWhirlpool : public Pkcs5Kdf
    {
    public:
        Pkcs5HmacWhirlpool () { }

        using Pkcs5Kdf::DeriveKey;
        void DeriveKey (const BufferPtr& key, const VolumePassword& password, const ConstBufferPtr& salt, int iterationCount) const override;
        SharedPtr<Hash> GetHash () const override { return SharedPtr<Hash> (new Whirlpool()); }
        int GetIterationCount () const override { return 1000; }
        std::wstring GetName () const override { return L"HMAC-Whirlpool"; }
    };
}

#endif
