/*
 * Tests the PBKDF2 key derivations: which ones exist and in what order, how a KDF is found from
 * its hash, one known answer, how keys of different lengths relate to PBKDF2 blocks, and which
 * parameters are refused. Derive runs DeriveKey into a fresh buffer of the requested size.
 */
#include <typeinfo>

#include <gtest/gtest.h>

#include "crypto/pbkdf2/Pbkdf2.h"
#include "platform/PlatformExceptions.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/ExceptionExpectations.h"
#include "volume/Pkcs5Kdf.h"

namespace Varnholde
{
    namespace
    {
        Bytes Derive (const Pkcs5Kdf& kdf, size_t size, const VolumePassword& password, const Bytes& salt, int iterations)
        {
            Bytes key (size);
            kdf.DeriveKey (BufferPtr (key.data(), key.size()), password, ConstBufferPtr (salt.data(), salt.size()), iterations);
            return key;
        }
    }

    TEST (Pkcs5KdfTest, AvailableKeyDerivationsInTheOrderHeadersTryThem)
    {
        // Each entry pairs a KDF class with its display name and hash class. Each must report 1000
        // iterations and must not be deprecated.
        struct { const std::type_info& Type; const wchar_t* Name; const std::type_info& HashType; } expected[] = {
            { typeid (Pkcs5HmacStribog), L"HMAC-GOST R 34.11-2012", typeid (Stribog) },
            { typeid (Pkcs5HmacGostHash), L"HMAC-GOST R 34.11-94", typeid (GostHash) },
            { typeid (Pkcs5HmacWhirlpool), L"HMAC-Whirlpool", typeid (Whirlpool) },
        };

        Pkcs5KdfList algorithms = Pkcs5Kdf::GetAvailableAlgorithms();
        ASSERT_EQ (3u, algorithms.size());
        size_t i = 0;
        for (const SharedPtr<Pkcs5Kdf>& kdf : algorithms)
        {
            EXPECT_EQ (expected[i].Type, typeid (*kdf));
            EXPECT_EQ (expected[i].Name, kdf->GetName());
            EXPECT_EQ (expected[i].HashType, typeid (*kdf->GetHash()));
            EXPECT_EQ (1000, kdf->GetIterationCount());
            EXPECT_FALSE (kdf->IsDeprecated());

            // Only the hash's class counts, not its state.
            SharedPtr<Hash> usedHash = kdf->GetHash();
            Bytes digest (usedHash->GetDigestSize());
            // Taking the digest changes the hash object's state before the lookup below.
            usedHash->GetDigest (BufferPtr (digest.data(), digest.size()));
            EXPECT_EQ (expected[i].Type, typeid (*Pkcs5Kdf::GetAlgorithm (*usedHash)));
            ++i;
        }
    }

    TEST (Pkcs5KdfTest, GetAlgorithmRefusesAnotherHash)
    {
        // A subclass of Whirlpool is a different class, so the lookup, which matches the exact
        // class, refuses it.
        class OtherHash : public Whirlpool
        {
        public:
            SharedPtr<Hash> CreateNew () const override { return SharedPtr<Hash> (new OtherHash()); }
        };

        EXPECT_THROW_AT (Pkcs5Kdf::GetAlgorithm (OtherHash()), ParameterIncorrect, "Varnholde::Pkcs5Kdf::GetAlgorithm");
    }

    // No published PBKDF2-HMAC-Whirlpool vector exists; this one of the shared
    // test-vector collection was confirmed with libgcrypt and OpenSSL.
    TEST (Pkcs5KdfTest, WhirlpoolKnownAnswer)
    {
        const Bytes key = Derive (Pkcs5HmacWhirlpool(), 64, VolumePassword (std::wstring (L"password")), Bytes { 's', 'a', 'l', 't' }, 1);
        EXPECT_EQ ("7e25009bf8afade8ab33911d331b5b3e987fc7c3e2d5fdb3f33c183e837c357850a75eb8baad2c05b1e3bc7068c2a2d5c0f3e586f401610ad02f525c8fcf2cbd",
            ToHex (key));
    }

    TEST (Pkcs5KdfTest, KeysOfAnyLengthAreThePbkdf2Blocks)
    {
        const VolumePassword password (std::wstring (L"open sesame"));
        const Bytes salt (64, 0x5c);

        for (const SharedPtr<Pkcs5Kdf>& kdf : Pkcs5Kdf::GetAvailableAlgorithms())
        {
            SCOPED_TRACE (::testing::Message() << typeid (*kdf).name());
            const Bytes whole = Derive (*kdf, 64, password, salt, 3);
            // PBKDF2 output is a concatenation of blocks, so a 4-byte key must equal the first
            // four bytes of a 64-byte key.
            EXPECT_EQ (ToHex (whole.data(), 4), ToHex (Derive (*kdf, 4, password, salt, 3)));

            Bytes defaultCount (64), explicitCount = Derive (*kdf, 64, password, salt, 1000);
            // Leaving out the iteration count must give the same key as an explicit 1000.
            kdf->DeriveKey (BufferPtr (defaultCount.data(), defaultCount.size()), password, ConstBufferPtr (salt.data(), salt.size()));
            EXPECT_EQ (ToHex (explicitCount), ToHex (defaultCount));
        }

        // GOST R 34.11-94 has 32-byte digests: a 64-byte key is blocks 1 and 2.
        Bytes blocks (64);
        // The last argument is the 1-based block index. Each call fills one 32-byte digest's
        // worth, so block 2 goes at offset 32.
        pbkdf2_block_gosthash (password.GetData(), int32_t (password.Size()), salt.data(), int32_t (salt.size()), 3, blocks.data(), 1);
        pbkdf2_block_gosthash (password.GetData(), int32_t (password.Size()), salt.data(), int32_t (salt.size()), 3, blocks.data() + 32, 2);
        EXPECT_EQ (ToHex (blocks), ToHex (Derive (Pkcs5HmacGostHash(), 64, password, salt, 3)));
    }

    // Counts of zero and below, an empty password, a null salt and a zero-length output are each
    // refused by the same validation routine.
    TEST (Pkcs5KdfTest, RefusesEmptyInputsAndIterationCountsBelowOne)
    {
        const VolumePassword password (std::wstring (L"pw")), empty;
        const Bytes salt (64, 1);
        Bytes key (64, 0xab);

        for (const SharedPtr<Pkcs5Kdf>& kdf : Pkcs5Kdf::GetAvailableAlgorithms())
        {
            const char* name = "Varnholde::Pkcs5Kdf::ValidateParameters";
            const ConstBufferPtr saltView (salt.data(), salt.size());
            EXPECT_THROW_AT (kdf->DeriveKey (BufferPtr (key.data(), key.size()), password, saltView, 0), ParameterIncorrect, name);
            EXPECT_THROW_AT (kdf->DeriveKey (BufferPtr (key.data(), key.size()), password, saltView, -1), ParameterIncorrect, name);
            EXPECT_THROW_AT (kdf->DeriveKey (BufferPtr (key.data(), key.size()), empty, saltView), ParameterIncorrect, name);
            EXPECT_THROW_AT (kdf->DeriveKey (BufferPtr (key.data(), key.size()), password, ConstBufferPtr()), ParameterIncorrect, name);
            EXPECT_THROW_AT (kdf->DeriveKey (BufferPtr (key.data(), 0), password, saltView), ParameterIncorrect, name);
        }
        // The refusals happen before any output is written, so the buffer still holds its 0xab
        // filler.
        EXPECT_EQ (Bytes (64, 0xab), key);
    }
}
