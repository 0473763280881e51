// Every cipher path against the portable reference: the same bytes for
// random keys, for block counts around the vector paths' batch sizes and
// past them, on buffers at any alignment, and nothing written outside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "crypto/CipherPath.h"
#include "crypto/gost28147/Gost28147.h"
#include "crypto/grasshopper/Grasshopper.h"
#include "crypto/grasshopper/GrasshopperFast.h"
#include "crypto/xts/XtsRuns.h"
#include "crypto/xts/XtsWhitening.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/OnEveryCipherPath.h"
#include "tests/support/SeededRandom.h"

namespace Varnholde
{
    namespace
    {
        // Around the batches of the vector paths (8, 16, 64 and 128 blocks) and
        // a few hundred, odd counts among them.
        const size_t BlockCounts[] = { 0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65,
            127, 128, 129, 191, 255, 256, 257, 301 };

        // A function that writes past either end of its bytes changes one of these guard bytes.
        const size_t GuardSize = 64;
        const uint8_t Guard = 0xC5;

        // Bytes of a test at an offset of 0 to 15 from the start of a buffer,
        // with guard bytes around them that no function may touch.
        class GuardedBytes
        {
        public:
            // Storage holds guard, offset padding, data and guard, all set to Guard, and only the
            // data is then filled with random bytes. Offset 5 and size 24 give 157 bytes, with the
            // data at 69 to 92. Storage can use Offset here only because Offset is declared first.
            GuardedBytes (SeededRandom& random, size_t size)
                : Offset (random.Between (0, 15)), Size (size), Storage (GuardSize + Offset + size + GuardSize, Guard)
            {
                random.Fill (Data(), size);
            }

            // Storage is never resized, so this pointer stays valid for the object's lifetime.
            uint8_t* Data () { return Storage.data() + GuardSize + Offset; }
            // Returns a copy, so it can be compared after later calls change the data.
            Bytes Contents () const { return Bytes (Storage.begin() + GuardSize + Offset, Storage.begin() + GuardSize + Offset + Size); }

            // The offset padding counts as guard too, so a write just before a misaligned start is
            // caught.
            bool GuardsIntact () const
            {
                for (size_t i = 0; i < Storage.size(); ++i)
                {
                    const bool inside = i >= GuardSize + Offset && i < GuardSize + Offset + Size;
                    if (!inside && Storage[i] != Guard)
                        return false;
                }
                return true;
            }

        private:
            // The order of these declarations is the order of initialization, which the
            // constructor depends on.
            const size_t Offset;
            const size_t Size;
            Bytes Storage;
        };

        // Block by block through the single-block reference.
        template <class Transform>
        Bytes EachBlock (Bytes data, size_t blockSize, Transform transform)
        {
            for (size_t offset = 0; offset < data.size(); offset += blockSize)
                transform (data.data() + offset);
            return data;
        }

        // The parameter is a cipher_path; the GOST test below asserts that it is the path in use.
        class CipherPathAgreementTest : public OnEveryCipherPath
        {
        };
    }

    TEST (CipherPathChoiceTest, TheFastestPathTheProcessorSupportsIsInUse)
    {
        // Expects the default choice to be the widest supported vector path, with portable as the
        // last resort.
        const cipher_path fastest = cipher_path_supported (cipher_path::avx512) ? cipher_path::avx512
            : cipher_path_supported (cipher_path::avx2) ? cipher_path::avx2 : cipher_path::portable;
        EXPECT_EQ (fastest, cipher_path_in_use().path);
        EXPECT_TRUE (cipher_path_supported (cipher_path::portable));

        const struct
        {
            cipher_path Path;
            const char* Name;
        } names[] = { { cipher_path::portable, "portable" }, { cipher_path::avx2, "AVX2" }, { cipher_path::avx512, "AVX-512" } };
        for (const auto& n : names)
        {
            // When the path cannot be forced, nothing may change. The loop's last check shows that
            // each forcing ends with its object.
            ForcedCipherPath forced (n.Path);
            if (forced.IsForced())
                EXPECT_STREQ (n.Name, cipher_path_in_use().name);
            else
                EXPECT_EQ (fastest, cipher_path_in_use().path) << "refusing to force " << n.Name << " changed the path";
        }
        // Once every forcing object has gone, the default path is back.
        EXPECT_EQ (fastest, cipher_path_in_use().path);
    }

    // GOST with the cipher's own key words and with the per-unit key words
    // that XTS derives, into a separate buffer and in place.
    TEST_P (CipherPathAgreementTest, GostRunsGiveTheBytesOfSingleBlocks)
    {
        const cipher_path_functions& path = cipher_path_in_use();
        ASSERT_EQ (GetParam(), path.path);
        SeededRandom random (0x6057);
        SCOPED_TRACE (random.Description());

        for (size_t count : BlockCounts)
        {
            SCOPED_TRACE (count);
            // A new key for each count, so each count is tested with different key words.
            const Bytes key = random.Bytes (32);
            gost_key_schedule own;
            gost_set_key (key.data(), &own);
            // The per-unit key words start as a copy of the cipher's own and are then derived from
            // them and an 8-byte unit number.
            gost_key_schedule unit = own;
            const Bytes unitNumber = random.Bytes (8);
            gost_xor_key (&own, &unit, unitNumber.data(), 2);

            for (const gost_key_schedule* schedule : { &own, &unit })
            {
                GuardedBytes in (random, 8 * count);
                const Bytes plaintext = in.Contents();
                // The single-block reference gives the bytes that every run must match.
                const Bytes expected = EachBlock (plaintext, 8, [schedule] (uint8_t* block) { gost_encrypt_block (block, block, schedule); });

                // Guards are checked after each call: a decryption would
                // restore what an encryption wrote past the end.
                GuardedBytes apart (random, 8 * count);
                // Encrypts into a separate buffer; the input must stay as it was.
                path.gost_encrypt_blocks (in.Data(), apart.Data(), count, schedule);
                ASSERT_EQ (ToHex (expected), ToHex (apart.Contents()));
                ASSERT_EQ (ToHex (plaintext), ToHex (in.Contents())) << "the input changed";
                ASSERT_TRUE (apart.GuardsIntact());

                // The same call with source and destination equal.
                path.gost_encrypt_blocks (in.Data(), in.Data(), count, schedule);
                ASSERT_EQ (ToHex (expected), ToHex (in.Contents())) << "in place";
                ASSERT_TRUE (in.GuardsIntact());

                path.gost_decrypt_blocks (in.Data(), in.Data(), count, schedule);
                ASSERT_EQ (ToHex (plaintext), ToHex (in.Contents())) << "decrypted in place";
                ASSERT_TRUE (in.GuardsIntact());
                // Decrypts from a const buffer into apart, which still holds the ciphertext from
                // the first call, so the plaintext must overwrite every byte.
                path.gost_decrypt_blocks (expected.data(), apart.Data(), count, schedule);
                ASSERT_EQ (ToHex (plaintext), ToHex (apart.Contents())) << "decrypted apart";
                ASSERT_TRUE (apart.GuardsIntact());
            }
        }
    }

    // Against the reference functions of the standard's working form, not
    // the portable table path.
    TEST_P (CipherPathAgreementTest, GrasshopperRunsGiveTheBytesOfTheReference)
    {
        // The reference and fast schedules come from the same key; the path's functions take only
        // the fast schedule and work in place.
        const cipher_path_functions& path = cipher_path_in_use();
        SeededRandom random (0x6a55);
        SCOPED_TRACE (random.Description());

        for (size_t count : BlockCounts)
        {
            SCOPED_TRACE (count);
            const Bytes key = random.Bytes (32);
            grasshopper_key_schedule reference;
            grasshopper_set_key (key.data(), &reference);
            grasshopper_fast_schedule fast;
            grasshopper_fast_set_key (key.data(), &fast);

            GuardedBytes data (random, 16 * count);
            const Bytes plaintext = data.Contents();
            const Bytes expected = EachBlock (plaintext, 16, [&reference] (uint8_t* block) { grasshopper_encrypt_block (&reference, block, block); });
            // The reference decryption of random plaintext, for the last step below.
            const Bytes decryptedRandom = EachBlock (plaintext, 16, [&reference] (uint8_t* block) { grasshopper_decrypt_block (&reference, block, block); });

            path.grasshopper_encrypt_blocks (&fast, data.Data(), count);
            ASSERT_EQ (ToHex (expected), ToHex (data.Contents()));
            ASSERT_TRUE (data.GuardsIntact());
            path.grasshopper_decrypt_blocks (&fast, data.Data(), count);
            ASSERT_EQ (ToHex (plaintext), ToHex (data.Contents()));
            ASSERT_TRUE (data.GuardsIntact());

            // Decryption of data that no encryption made.
            path.grasshopper_decrypt_blocks (&fast, data.Data(), count);
            ASSERT_EQ (ToHex (decryptedRandom), ToHex (data.Contents()));
            ASSERT_TRUE (data.GuardsIntact());
        }
    }

    TEST_P (CipherPathAgreementTest, XtsWhiteningGivesThePortableValues)
    {
        const cipher_path_functions& path = cipher_path_in_use();
        SeededRandom random (0x7854);
        SCOPED_TRACE (random.Description());

        // Every count from 0 to 70, not just the batch edges, for both block sizes.
        for (size_t count = 0; count <= 70; ++count)
        {
            SCOPED_TRACE (count);
            for (size_t blockSize : { size_t (8), size_t (16) })
            {
                SCOPED_TRACE (blockSize);
                // Tweaks with the top bits set too, so that every step reduces.
                Bytes tweak = random.Bytes (blockSize);
                // On odd counts the top bits stay random.
                if (count % 2 == 0)
                    tweak[blockSize - 1] |= 0xF0;

                // The whitening buffer starts with random bytes while the expected one starts at
                // zero, so the function must write every whitening byte. The data buffer is
                // compared too, so its changes to the data must match the portable function's.
                GuardedBytes data (random, blockSize * count), whitening (random, blockSize * count);
                Bytes expectedData = data.Contents(), expectedWhitening (blockSize * count);
                // Both functions take the same buffers and tweak; only the block size decides
                // which pair is used.
                auto whiten = blockSize == 16 ? path.xts_whiten_128 : path.xts_whiten_64;
                auto portable = blockSize == 16 ? xts_whiten_128 : xts_whiten_64;

                portable (expectedData.data(), expectedWhitening.data(), count, tweak.data());
                whiten (data.Data(), whitening.Data(), count, tweak.data());
                ASSERT_EQ (ToHex (expectedData), ToHex (data.Contents()));
                ASSERT_EQ (ToHex (expectedWhitening), ToHex (whitening.Contents()));
                ASSERT_TRUE (data.GuardsIntact());
                ASSERT_TRUE (whitening.GuardsIntact());
            }
        }
    }

    // XTS as its definition has it, through the portable pieces: each unit
    // whitened, ciphered as a run, whitened again.
    Bytes XtsByDefinition (const Bytes& data, const Bytes& tweaks, size_t blockSize, size_t unitBlocks,
        const std::function<void (uint8_t*, size_t)>& cipher)
    {
        // Works on a copy. For 70 blocks in 32-block units, the units hold 32, 32 and 6 blocks and
        // use tweaks 0, 1 and 2, so tweaks must hold one per unit.
        Bytes result = data;
        const size_t count = data.size() / blockSize;
        // With no blocks the loop never runs and the data comes back unchanged.
        for (size_t unit = 0; unit * unitBlocks < count; ++unit)
        {
            const size_t blocks = std::min (unitBlocks, count - unit * unitBlocks);
            uint8_t* const start = result.data() + unit * unitBlocks * blockSize;
            Bytes whitening (blocks * blockSize);
            if (blockSize == 16)
                xts_whiten_128 (start, whitening.data(), blocks, tweaks.data() + 16 * unit);
            else
                xts_whiten_64 (start, whitening.data(), blocks, tweaks.data() + 8 * unit);
            // The whole unit is ciphered as one run between the two whitenings.
            cipher (start, blocks);
            for (size_t i = 0; i < whitening.size(); ++i)
                start[i] ^= whitening[i];
        }
        return result;
    }

    TEST_P (CipherPathAgreementTest, XtsRunsGiveTheBytesOfTheDefinition)
    {
        const cipher_path_functions& path = cipher_path_in_use();
        SeededRandom random (0x5854);
        SCOPED_TRACE (random.Description());

        for (size_t count : BlockCounts)
        {
            SCOPED_TRACE (count);

            // GOST 28147-89: units of 64 blocks, each with its tweak and its
            // key words.
            {
                gost_key_schedule schedule;
                gost_set_key (random.Bytes (32).data(), &schedule);
                // Units rounded up: with 64-block units, 129 blocks give 3 and 0 blocks give none.
                const size_t units = (count + xts_unit_blocks_64 - 1) / xts_unit_blocks_64;
                Bytes tweaks = random.Bytes (8 * units);
                // Steps of 16 bytes set the top bits of the last byte of every other 8-byte tweak:
                // units 0, 2 and so on reduce, while the others keep random bits.
                for (size_t top = 7; top < tweaks.size(); top += 16)
                    tweaks[top] |= 0xF0;
                // Eight bytes per unit, from which each unit's key words are derived.
                const Bytes unitNumbers = random.Bytes (8 * units);
                GuardedBytes data (random, 8 * count);
                const Bytes plaintext = data.Contents();
                Bytes expected = plaintext;
                // Each slice covers exactly one unit, so XtsByDefinition runs once, with that
                // unit's tweak and key words, and the result is copied back in place.
                for (size_t unit = 0; unit < units; ++unit)
                {
                    gost_key_schedule unitSchedule = schedule;
                    gost_xor_key (&schedule, &unitSchedule, unitNumbers.data() + 8 * unit, 2);
                    const size_t first = unit * xts_unit_blocks_64, blocks = std::min (xts_unit_blocks_64, count - first);
                    const Bytes unitBytes = XtsByDefinition (Bytes (expected.begin() + 8 * first, expected.begin() + 8 * (first + blocks)),
                        Bytes (tweaks.begin() + 8 * unit, tweaks.begin() + 8 * unit + 8), 8, xts_unit_blocks_64,
                        [&] (uint8_t* b, size_t n) { gost_encrypt_blocks (b, b, n, &unitSchedule); });
                    std::copy (unitBytes.begin(), unitBytes.end(), expected.begin() + 8 * first);
                }

                // The path takes the base schedule and derives each unit's key words from
                // unitNumbers itself.
                path.gost_xts_encrypt_units (data.Data(), count, &schedule, tweaks.data(), unitNumbers.data());
                ASSERT_EQ (ToHex (expected), ToHex (data.Contents()));
                path.gost_xts_decrypt_units (data.Data(), count, &schedule, tweaks.data(), unitNumbers.data());
                ASSERT_EQ (ToHex (plaintext), ToHex (data.Contents()));
                // The guards are checked once, after both calls.
                ASSERT_TRUE (data.GuardsIntact());
            }

            // Grasshopper: units of 32 blocks, each with a tweak of its own.
            grasshopper_fast_schedule schedule;
            // One schedule serves every unit; only the tweaks differ.
            grasshopper_fast_set_key (random.Bytes (32).data(), &schedule);
            Bytes tweaks = random.Bytes (16 * ((count + xts_unit_blocks_128 - 1) / xts_unit_blocks_128));
            // As above, every other 16-byte tweak gets its top bits set.
            for (size_t top = 15; top < tweaks.size(); top += 32)
                tweaks[top] |= 0xF0;
            GuardedBytes data (random, 16 * count);
            const Bytes plaintext = data.Contents();
            // With the same key for every unit, the definition can run over the whole plaintext at
            // once.
            const Bytes expected = XtsByDefinition (plaintext, tweaks, 16, xts_unit_blocks_128,
                [&] (uint8_t* blocks, size_t n) { grasshopper_fast_encrypt_blocks (&schedule, blocks, n); });

            path.grasshopper_xts_encrypt_blocks (&schedule, data.Data(), count, tweaks.data());
            ASSERT_EQ (ToHex (expected), ToHex (data.Contents()));
            path.grasshopper_xts_decrypt_blocks (&schedule, data.Data(), count, tweaks.data());
            ASSERT_EQ (ToHex (plaintext), ToHex (data.Contents()));
            ASSERT_TRUE (data.GuardsIntact());
        }
    }

    // One copy of each parameterized test for every path that EveryCipherPath lists, named by
    // CipherPathTestName.
    INSTANTIATE_TEST_SUITE_P (EveryPath, CipherPathAgreementTest, ::testing::ValuesIn (EveryCipherPath()), CipherPathTestName);
}
