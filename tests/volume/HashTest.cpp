/*
 * Checks the volume hash classes. The available-algorithm list must hold Stribog, GostHash and
 * Whirlpool in that order, with the expected names, sizes and CreateNew types. Whirlpool must
 * match known answers, and each GOST class must give the same digest as its C primitive. Every
 * hash must reject a too-small digest buffer and restart on Init. The two helpers wrap byte
 * vectors in buffer pointers so the tests can feed data and read back a digest.
 */
#include <typeinfo>

#include <gtest/gtest.h>

#include "crypto/gosthash/GostHash.h"
#include "crypto/stribog/Stribog.h"
#include "platform/PlatformExceptions.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/ExceptionExpectations.h"
#include "volume/Hash.h"

namespace Varnholde
{
    namespace
    {
        Bytes Digest (Hash& hash)
        {
            // The buffer is sized by GetDigestSize, so the digest fills it exactly.
            Bytes digest (hash.GetDigestSize());
            hash.GetDigest (BufferPtr (digest.data(), digest.size()));
            return digest;
        }

        void Process (Hash& hash, const Bytes& data)
        {
            hash.ProcessData (ConstBufferPtr (data.data(), data.size()));
        }
    }

    TEST (HashTest, AvailableHashesInOrder)
    {
        // Rows are in the order the list is expected to return, since index i walks in step with
        // the list.
        struct { const std::type_info& Type; const wchar_t* Name; size_t BlockSize; size_t DigestSize; } expected[] = {
            { typeid (Stribog), L"GOST R 34.11-2012", 64, 64 },
            { typeid (GostHash), L"GOST R 34.11-94", 32, 32 },
            { typeid (Whirlpool), L"Whirlpool", 64, 64 },
        };

        HashList hashes = Hash::GetAvailableAlgorithms();
        // ASSERT rather than EXPECT stops the test before the loop could index past the table's
        // three rows.
        ASSERT_EQ (3u, hashes.size());
        size_t i = 0;
        for (const SharedPtr<Hash>& hash : hashes)
        {
            EXPECT_EQ (expected[i].Type, typeid (*hash));
            EXPECT_EQ (expected[i].Name, hash->GetName());
            EXPECT_EQ (expected[i].BlockSize, hash->GetBlockSize());
            EXPECT_EQ (expected[i].DigestSize, hash->GetDigestSize());
            // CreateNew must give an object of the same dynamic type as its source.
            EXPECT_EQ (expected[i].Type, typeid (*hash->CreateNew()));
            EXPECT_FALSE (hash->IsDeprecated());
            ++i;
        }
    }

    // ISO/IEC 10118-3 (NESSIE) Whirlpool of "abc", and of "" after Init.
    TEST (HashTest, WhirlpoolKnownAnswers)
    {
        Whirlpool hash;
        Process (hash, Bytes { 'a', 'b' });
        // Feeding "abc" in two calls checks that data split across calls hashes like one piece.
        Process (hash, Bytes { 'c' });
        EXPECT_EQ ("4e2448a4c6f486bb16b6562c73b4020bf3043e3a731bce721ae1b303d97e6d4c7181eebdb6c57e277d0e34957114cbd6c797fc9d95d8b582d225292076d4eef5",
            ToHex (Digest (hash)));

        // Init after a digest must reset the state, so the next digest is that of the empty
        // message.
        hash.Init();
        EXPECT_EQ ("19fa61d75522a4669b44e39c1d2e1726c530232130d407f89afee0964997f7a73e83be698b288febcf88e3e03c4f0757ea8964e59b63d93708b138cc42a66eb3",
            ToHex (Digest (hash)));
    }

    // The GOST hashes are the volume format's own: the classes must give
    // exactly what the primitives give.
    TEST (HashTest, GostHashesAreThePrimitives)
    {
        const Bytes message = FromHex ("3031323334353637383930313233343536373839303132333435363738393031323334353637383930313233343536373839");

        Stribog stribog;
        Process (stribog, message);
        stribog_ctx stribogContext;
        stribog_init (&stribogContext);
        // The primitive takes a 32-bit length, hence the cast.
        stribog_update (&stribogContext, message.data(), uint32_t (message.size()));
        Bytes expected (64);
        stribog_final (&stribogContext, expected.data());
        EXPECT_EQ (ToHex (expected), ToHex (Digest (stribog)));

        GostHash gostHash;
        Process (gostHash, message);
        gosthash_ctx gostHashContext;
        gosthash_init (&gostHashContext);
        // Unlike stribog_update, gosthash_update takes the context as its last argument.
        gosthash_update (message.data(), uint32_t (message.size()), &gostHashContext);
        // The expected buffer is reused, shrunk to the 32-byte digest of GOST R 34.11-94.
        expected.resize (32);
        gosthash_final (&gostHashContext, expected.data());
        EXPECT_EQ (ToHex (expected), ToHex (Digest (gostHash)));
    }

    TEST (HashTest, DigestNeedsRoomAndInitStartsOver)
    {
        for (const SharedPtr<Hash>& hash : Hash::GetAvailableAlgorithms())
        {
            // Failures are labelled with the dynamic type name of the hash being checked.
            SCOPED_TRACE (::testing::Message() << typeid (*hash).name());
            const Bytes data { 1, 2, 3 };
            Process (*hash, data);
            const Bytes first = Digest (*hash);

            // A buffer one byte short of the digest size must throw ParameterIncorrect.
            Bytes small (hash->GetDigestSize() - 1);
            EXPECT_THROW (hash->GetDigest (BufferPtr (small.data(), small.size())), ParameterIncorrect);

            // A larger buffer takes the digest at its start.
            Bytes large (hash->GetDigestSize() + 8, 0xee);
            // Init restarts the hash, so the same data must again give the first digest.
            hash->Init();
            Process (*hash, data);
            hash->GetDigest (BufferPtr (large.data(), large.size()));
            EXPECT_EQ (ToHex (first), ToHex (large.data(), first.size()));
            // The 8 trailing 0xee bytes past the digest must stay untouched.
            EXPECT_EQ ("eeeeeeeeeeeeeeee", ToHex (large.data() + first.size(), 8));

            // An empty buffer is rejected, and EXPECT_THROW_AT also checks the name of the
            // throwing function.
            EXPECT_THROW_AT (hash->ValidateDataParameters (ConstBufferPtr()), ParameterIncorrect, "Varnholde::Hash::ValidateDataParameters");
            // Unlike GetDigest above, ValidateDigestParameters rejects a buffer larger than the
            // digest. The next line shows that an exact-size buffer passes.
            EXPECT_THROW_AT (hash->ValidateDigestParameters (BufferPtr (large.data(), large.size())), ParameterIncorrect,
                "Varnholde::Hash::ValidateDigestParameters");
            hash->ValidateDigestParameters (BufferPtr (large.data(), hash->GetDigestSize()));
        }
    }
}
