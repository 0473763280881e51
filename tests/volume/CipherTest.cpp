/*
 * Typed tests run one set of checks on CipherGOST and CipherGRASSHOPPER: keys of lengths other
 * than 32 bytes are refused, unkeyed ciphers refuse every checked operation, multi-block and
 * schedule-copy paths agree with single-block calls, rekeying matches a fresh cipher, CreateNew
 * gives an unkeyed object, and a scheduled-key backup is restored or dropped. Plain tests then fix
 * each class's name and sizes, check through gost_key_schedule's key and sbox fields how GOST
 * derives a per-unit schedule and a key-dependent table, and run a Grasshopper known answer. Each
 * refusal is checked with EXPECT_THROW_AT, which also receives the qualified name of the method
 * expected to throw.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/gost28147/Gost28147.h"
#include "platform/PlatformExceptions.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/SeededRandom.h"
#include "volume/Cipher.h"

namespace Varnholde
{
    // Empty: it exists only to carry the cipher class for the typed tests.
    template <class CipherClass>
    class CipherTest : public ::testing::Test
    {
    };

    typedef ::testing::Types<CipherGOST, CipherGRASSHOPPER> CipherClasses;
    TYPED_TEST_SUITE (CipherTest, CipherClasses);

    TYPED_TEST (CipherTest, KeyOfAnyOtherLengthIsRefusedAndLeavesTheCipherUnkeyed)
    {
        TypeParam cipher;
        // 64 bytes, so every tried length fits in the same buffer; only the length passed varies.
        const Bytes key (64, 0x5a);

        // Zero, one below, one above and twice the 32-byte key size: each is refused.
        for (size_t size : { size_t (0), size_t (31), size_t (33), size_t (64) })
        {
            SCOPED_TRACE (size);
            EXPECT_THROW_AT (cipher.SetKey (ConstBufferPtr (key.data(), size)), ParameterIncorrect, "Varnholde::Cipher::SetKey");
        }

        // After the refusals the cipher is still unkeyed: encrypting throws and GetKey is empty.
        byte block[16] = {};
        EXPECT_THROW_AT (cipher.EncryptBlock (block), NotInitialized, "Varnholde::Cipher::EncryptBlock");
        EXPECT_EQ (0u, cipher.GetKey().Size());
    }

    TYPED_TEST (CipherTest, CheckedOperationsRefuseAnUnkeyedCipher)
    {
        TypeParam cipher;
        // 32 bytes hold two blocks of either class.
        byte data[32] = {};

        EXPECT_THROW_AT (cipher.EncryptBlock (data), NotInitialized, "Varnholde::Cipher::EncryptBlock");
        EXPECT_THROW_AT (cipher.DecryptBlock (data), NotInitialized, "Varnholde::Cipher::DecryptBlock");
        EXPECT_THROW_AT (cipher.EncryptBlocks (data, 2), NotInitialized, "Varnholde::Cipher::EncryptBlocks");
        EXPECT_THROW_AT (cipher.DecryptBlocks (data, 2), NotInitialized, "Varnholde::Cipher::DecryptBlocks");
        // A count of zero is refused as well, so the key check does not depend on the number of
        // blocks.
        EXPECT_THROW_AT (cipher.EncryptBlocks (data, 0), NotInitialized, "Varnholde::Cipher::EncryptBlocks");
        EXPECT_THROW_AT (cipher.CopyScheduledKey (data), NotInitialized, "Varnholde::Cipher::CopyScheduledKey");
        // No refused call wrote anything into the buffer.
        EXPECT_EQ (Bytes (32, 0), Bytes (data, data + 32));
    }

    // Runs of blocks go through the multi-block primitives; each block must
    // still be what the single-block call makes of it, and what encrypting
    // with a copy of the schedule (the reference schedule for Grasshopper)
    // makes of it.
    TYPED_TEST (CipherTest, BlockRunsAgreeWithSingleBlocksAndWithTheScheduleCopy)
    {
        // Fixed seed; Description is traced so a failing round can be rerun.
        SeededRandom random (0xc1f4e5);
        SCOPED_TRACE (random.Description());

        for (int round = 0; round < 50; ++round)
        {
            TypeParam cipher;
            const Bytes key = random.Bytes (32);
            cipher.SetKey (ConstBufferPtr (key.data(), key.size()));

            const size_t blockSize = cipher.GetBlockSize();
            // The count may be zero, which covers the empty run.
            const size_t blockCount = random.Between (0, 70);
            const Bytes plaintext = random.Bytes (blockSize * blockCount);

            Bytes run = plaintext;
            cipher.EncryptBlocks (run.data(), blockCount);

            Bytes single = plaintext;
            for (size_t i = 0; i < blockCount; ++i)
                cipher.EncryptBlock (single.data() + i * blockSize);
            ASSERT_EQ (ToHex (single), ToHex (run)) << "key " << ToHex (key);

            // Sized by GetScheduledKeySize, so one buffer fits each class's schedule.
            std::vector<byte> schedule (cipher.GetScheduledKeySize());
            cipher.CopyScheduledKey (schedule.data());
            Bytes withSchedule = plaintext;
            for (size_t i = 0; i < blockCount; ++i)
                cipher.EncryptWithSchedule (withSchedule.data() + i * blockSize, schedule.data());
            ASSERT_EQ (ToHex (withSchedule), ToHex (run)) << "key " << ToHex (key);

            Bytes runWithSchedule = plaintext;
            // The multi-block schedule call must agree with the single-block one, and so with the
            // cipher's own path.
            cipher.EncryptBlocksWithSchedule (runWithSchedule.data(), blockCount, schedule.data());
            ASSERT_EQ (ToHex (withSchedule), ToHex (runWithSchedule)) << "key " << ToHex (key);

            // Each of the three paths must decrypt its own output back to the plaintext.
            cipher.DecryptBlocks (run.data(), blockCount);
            ASSERT_EQ (ToHex (plaintext), ToHex (run));
            cipher.DecryptBlocksWithSchedule (runWithSchedule.data(), blockCount, schedule.data());
            ASSERT_EQ (ToHex (plaintext), ToHex (runWithSchedule));
            for (size_t i = 0; i < blockCount; ++i)
                cipher.DecryptBlock (single.data() + i * blockSize);
            ASSERT_EQ (ToHex (plaintext), ToHex (single));
        }
    }

    TYPED_TEST (CipherTest, ZeroBlocksChangeNothing)
    {
        TypeParam cipher;
        const Bytes key (32, 7);
        cipher.SetKey (ConstBufferPtr (key.data(), key.size()));

        // One block of either class, with three bytes set and the rest zero; zero-block calls must
        // leave all 16 as they were.
        byte data[16] = { 1, 2, 3 };
        cipher.EncryptBlocks (data, 0);
        cipher.DecryptBlocks (data, 0);
        EXPECT_EQ (ToHex (Bytes { 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }), ToHex (data, sizeof (data)));
    }

    TYPED_TEST (CipherTest, RekeyingReusesTheCipherLikeAFreshOne)
    {
        const Bytes firstKey (32, 0x11), secondKey (32, 0x22);
        TypeParam rekeyed, fresh;
        rekeyed.SetKey (ConstBufferPtr (firstKey.data(), firstKey.size()));
        // The second SetKey replaces the first key; the fresh cipher gets only the second.
        rekeyed.SetKey (ConstBufferPtr (secondKey.data(), secondKey.size()));
        fresh.SetKey (ConstBufferPtr (secondKey.data(), secondKey.size()));

        byte a[16] = { 9, 8, 7 }, b[16] = { 9, 8, 7 };
        rekeyed.EncryptBlock (a);
        fresh.EncryptBlock (b);
        EXPECT_EQ (ToHex (a, sizeof (a)), ToHex (b, sizeof (b)));
        // GetKey reports the second key, not the first.
        EXPECT_EQ (ToHex (secondKey), ToHex (rekeyed.GetKey().GetData(), rekeyed.GetKey().Size()));
    }

    TYPED_TEST (CipherTest, CreateNewGivesAnUnkeyedCipherOfTheSameClass)
    {
        TypeParam cipher;
        const Bytes key (32, 3);
        cipher.SetKey (ConstBufferPtr (key.data(), key.size()));

        // The source cipher is keyed, but the new object is not: it shares the class only.
        SharedPtr<Cipher> created = cipher.CreateNew();
        EXPECT_EQ (typeid (cipher), typeid (*created));
        byte block[16] = {};
        EXPECT_THROW_AT (created->EncryptBlock (block), NotInitialized, "Varnholde::Cipher::EncryptBlock");
        EXPECT_FALSE (created->IsFeatureAvailable());
    }

    TYPED_TEST (CipherTest, RestoringABackupGivesBackTheBackedUpSchedule)
    {
        TypeParam cipher;
        const Bytes key (32, 0x42);
        cipher.SetKey (ConstBufferPtr (key.data(), key.size()));
        // Reference output of the freshly keyed schedule.
        byte expected[16] = { 5 };
        cipher.EncryptBlock (expected);

        EXPECT_FALSE (cipher.HasScheduledKeyBackup());
        cipher.RestoreScheduledKey();   // nothing backed up: nothing changes
        cipher.BackUpScheduledKey();
        EXPECT_TRUE (cipher.HasScheduledKeyBackup());
        // Restoring uses up the backup.
        cipher.RestoreScheduledKey();
        EXPECT_FALSE (cipher.HasScheduledKeyBackup());

        byte block[16] = { 5 };
        cipher.EncryptBlock (block);
        EXPECT_EQ (ToHex (expected, sizeof (expected)), ToHex (block, sizeof (block)));

        // A backup does not outlive a new key: restoring it would pair the
        // new key with the old schedule.
        cipher.BackUpScheduledKey();
        const Bytes otherKey (32, 0x43);
        cipher.SetKey (ConstBufferPtr (otherKey.data(), otherKey.size()));
        EXPECT_FALSE (cipher.HasScheduledKeyBackup());
        // Nothing is backed up, so this changes nothing; the cipher must still encrypt like a
        // fresh one with the new key.
        cipher.RestoreScheduledKey();
        TypeParam fresh;
        fresh.SetKey (ConstBufferPtr (otherKey.data(), otherKey.size()));
        byte a[16] = { 6 }, b[16] = { 6 };
        cipher.EncryptBlock (a);
        fresh.EncryptBlock (b);
        EXPECT_EQ (ToHex (b, sizeof (b)), ToHex (a, sizeof (a)));
    }

    TEST (CipherTest, NamesAndSizes)
    {
        // The expected block and schedule sizes of each class, with 32-byte keys for both.
        struct { SharedPtr<Cipher> Object; const wchar_t* Name; size_t BlockSize; size_t ScheduledKeySize; } cases[] = {
            { SharedPtr<Cipher> (new CipherGOST()), L"GOST 28147-89", 8, 544 },
            { SharedPtr<Cipher> (new CipherGRASSHOPPER()), L"Gost Grasshopper", 16, 160 },
        };

        for (const auto& c : cases)
        {
            EXPECT_EQ (c.Name, c.Object->GetName());
            EXPECT_EQ (c.BlockSize, c.Object->GetBlockSize());
            EXPECT_EQ (32u, c.Object->GetKeySize());
            EXPECT_EQ (c.ScheduledKeySize, c.Object->GetScheduledKeySize());
        }
    }

    // The per-unit schedule of the 8-byte XTS path: the key words move with
    // the XOR of the unit number's halves, the table stays the key's.
    TEST (CipherTest, GostDerivedScheduleVariesOnlyTheKeyWords)
    {
        CipherGOST cipher;
        const Bytes key = FromHex ("ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
        cipher.SetKey (ConstBufferPtr (key.data(), key.size()));

        gost_key_schedule own, derived;
        cipher.CopyScheduledKey (reinterpret_cast<byte*> (&own));

        // Mask is the low 32 bits of Unit XOR its high 32 bits: for 0x1234567800000000 that is 0 ^
        // 0x12345678, and for (1 << 32) + 1 it is 1 ^ 1 = 0.
        struct { uint64_t Unit; uint32_t Mask; } cases[] = {
            { 0, 0 },
            { (uint64_t (1) << 32) + 1, 0 },             // equal halves cancel
            { 0x1234567800000000ull, 0x12345678 },
            { (uint64_t (1) << 40) - 1, 0xffffff00 },   // 0xffffffff ^ 0xff
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.Unit);
            byte unitNumber[8];
            // The unit number as eight little-endian bytes, lowest byte first.
            for (int i = 0; i < 8; ++i)
                unitNumber[i] = byte (c.Unit >> (8 * i));

            // Copied again before each derivation so every case starts from the key's own
            // schedule, not from the previous case's result.
            cipher.CopyScheduledKey (reinterpret_cast<byte*> (&derived));
            cipher.DeriveScheduledKey (reinterpret_cast<byte*> (&derived), unitNumber, sizeof (unitNumber));

            for (int w = 0; w < 8; ++w)
                EXPECT_EQ (own.key[w] ^ c.Mask, derived.key[w]) << "key word " << w;
            // The table of the derived schedule is byte for byte the key's.
            EXPECT_EQ (0, std::memcmp (own.sbox, derived.sbox, sizeof (own.sbox)));
        }
    }

    // Both GOST 28147-89 ciphers derive their table from the key: two keys
    // give two tables.
    TEST (CipherTest, GostTableDependsOnTheKey)
    {
        CipherGOST first, second;
        const Bytes firstKey (32, 1), secondKey (32, 2);
        first.SetKey (ConstBufferPtr (firstKey.data(), firstKey.size()));
        second.SetKey (ConstBufferPtr (secondKey.data(), secondKey.size()));

        gost_key_schedule a, b;
        first.CopyScheduledKey (reinterpret_cast<byte*> (&a));
        second.CopyScheduledKey (reinterpret_cast<byte*> (&b));
        // Keys of all 1s and all 2s must give different tables.
        EXPECT_NE (0, std::memcmp (a.sbox, b.sbox, sizeof (a.sbox)));
    }

    // RFC 7801, section 5.5: the fast path the cipher uses for its own blocks
    // gives the standard's answer.
    TEST (CipherTest, GrasshopperKnownAnswer)
    {
        CipherGRASSHOPPER cipher;
        const Bytes key = FromHex ("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
        cipher.SetKey (ConstBufferPtr (key.data(), key.size()));

        // The standard's plaintext block; encrypting gives its ciphertext and decrypting returns
        // the plaintext.
        Bytes block = FromHex ("1122334455667700ffeeddccbbaa9988");
        cipher.EncryptBlock (block.data());
        EXPECT_EQ ("7f679d90bebc24305a468d42b9d4edcd", ToHex (block));
        cipher.DecryptBlock (block.data());
        EXPECT_EQ ("1122334455667700ffeeddccbbaa9988", ToHex (block));
    }
}
