/*
 * Tests EncryptionModeXTS over GOST, with 8-byte blocks, and GRASSHOPPER, with 16-byte blocks. The
 * typed XtsStructureTest cases check how units fit together: a buffer against its 512-byte units
 * one by one, a large sector against consecutive units, decryption, partial units against whole
 * ones, the effect of the unit number, refusals that leave data untouched, and the sector offset.
 * XtsOnEveryPathTest runs the byte-exact checks once per cipher path from EveryCipherPath: against
 * LiteralGostXts, a block-by-block model of the GOST variant, against Grasshopper vectors, and
 * against bytes of earlier volumes. The EncryptionModeTest cases cover keying order, key errors, a
 * mode without ciphers, parameter checks and names.
 */
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/PlatformExceptions.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/OnEveryCipherPath.h"
#include "tests/support/SeededRandom.h"
#include "tests/volume/KeyedAlgorithm.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/EncryptionModeXTS.h"

namespace Varnholde
{
    namespace
    {
        // As first sectors of 512 bytes: the first unit is the sector index
        // times 512, over 512, so indexes stay below 2^55.
        const uint64_t LargestUnit = (uint64_t (1) << 55) - 1;
        // Units on both sides of the 32-bit boundary, one whose halves are equal (0x00123456
        // twice), a 40-bit maximum, and one close to LargestUnit so runs of several units end near
        // the top of the range.
        const uint64_t UnitNumbersToTry[] = {
            0, 1, 7, 0xffffffffull, 0x100000000ull, 0x100000001ull, (uint64_t (1) << 40) - 1,
            0x0012345600123456ull, LargestUnit - 3
        };

        // Byte i is i modulo 256, so 512 bytes hold the 0 to 255 ramp twice.
        Bytes Ramp (size_t size)
        {
            Bytes bytes (size);
            for (size_t i = 0; i < size; ++i)
                bytes[i] = uint8_t (i);
            return bytes;
        }

        // One-shot SHA-256 through OpenSSL, which returns 1 on success and writes 32 digest bytes;
        // EXPECT rather than ASSERT because the helper returns a value.
        std::string Sha256 (const Bytes& data)
        {
            unsigned char digest[32];
            unsigned int size = 0;
            EXPECT_EQ (1, EVP_Digest (data.data(), data.size(), digest, &size, EVP_sha256(), nullptr));
            return ToHex (digest, size);
        }
    }

    // The tests of the XTS bytes themselves run on every cipher path.
    class XtsOnEveryPathTest : public OnEveryCipherPath
    {
    };

    template <class AlgorithmClass>
    class XtsStructureTest : public ::testing::Test
    {
    protected:
        // The same seed in every test, so each class always gets the same data key and XTS key;
        // the tests draw their own bytes from the sequence after the two keys.
        XtsStructureTest () : Random (0x7854530a)
        {
            Key = Random.Bytes (32);
            XtsKey = Random.Bytes (32);
            Algorithm = KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new AlgorithmClass()), Key, XtsKey);
        }

        // Takes data by value, so the caller's bytes stay unchanged; the sector count is size /
        // sectorSize and units are numbered from sectorIndex.
        Bytes Encrypted (Bytes data, uint64_t sectorIndex, size_t sectorSize)
        {
            Algorithm->GetMode()->EncryptSectorsSingleThread (data.data(), sectorIndex, data.size() / sectorSize, sectorSize);
            return data;
        }

        SeededRandom Random;
        Bytes Key, XtsKey;
        SharedPtr<EncryptionAlgorithm> Algorithm;
    };

    typedef ::testing::Types<GOST, GRASSHOPPER> AlgorithmClasses;
    TYPED_TEST_SUITE (XtsStructureTest, AlgorithmClasses);

    TYPED_TEST (XtsStructureTest, ABufferEqualsItsUnitsOneByOne)
    {
        SCOPED_TRACE (this->Random.Description());
        const Bytes plaintext = this->Random.Bytes (2048);

        Bytes whole = plaintext;
        // Encrypt numbers the units of the buffer from 0: unit u covers bytes 512u to 512u + 511.
        this->Algorithm->Encrypt (whole.data(), whole.size());

        Bytes pieces;
        for (uint64_t unit = 0; unit < 4; ++unit)
        {
            const Bytes piece = this->Encrypted (Bytes (plaintext.begin() + 512 * unit, plaintext.begin() + 512 * (unit + 1)), unit, 512);
            pieces.insert (pieces.end(), piece.begin(), piece.end());
        }

        EXPECT_EQ (ToHex (pieces), ToHex (whole));
    }

    TYPED_TEST (XtsStructureTest, ALargeSectorHoldsConsecutiveUnits)
    {
        SCOPED_TRACE (this->Random.Description());
        const Bytes plaintext = this->Random.Bytes (4096);

        // A 4096-byte sector s holds the 512-byte units 8s to 8s + 7: sector 1 is units 8 to 15,
        // and sector 2^37 - 1 starts at unit 2^40 - 8.
        for (uint64_t sector : { uint64_t (1), uint64_t (0x12345678), (uint64_t (1) << 37) - 1 })
        {
            SCOPED_TRACE (sector);
            EXPECT_EQ (ToHex (this->Encrypted (plaintext, sector * 8, 512)), ToHex (this->Encrypted (plaintext, sector, 4096)));
        }
    }

    TYPED_TEST (XtsStructureTest, DecryptionUndoesEncryption)
    {
        SCOPED_TRACE (this->Random.Description());
        const SharedPtr<EncryptionMode> mode = this->Algorithm->GetMode();

        for (uint64_t unit : UnitNumbersToTry)
        {
            SCOPED_TRACE (unit);
            // One to three units, so the first one may start close to LargestUnit.
            const uint64_t unitCount = this->Random.Between (1, 3);
            const Bytes plaintext = this->Random.Bytes (512 * unitCount);

            Bytes data = plaintext;
            mode->EncryptSectorsSingleThread (data.data(), unit, unitCount, 512);
            // The ciphertext must differ from the plaintext, so a path that did nothing cannot
            // pass the round trip below.
            EXPECT_NE (ToHex (plaintext), ToHex (data));
            mode->DecryptSectorsSingleThread (data.data(), unit, unitCount, 512);
            EXPECT_EQ (ToHex (plaintext), ToHex (data));
        }

        // From unit 0, any whole number of blocks (the headers' encrypted
        // parts end in a partial unit).
        for (size_t size : { size_t (16), size_t (448), size_t (65472), size_t (16 * this->Random.Between (1, 100)) })
        {
            SCOPED_TRACE (size);
            Bytes header = this->Random.Bytes (size);
            const Bytes original = header;
            this->Algorithm->Encrypt (header.data(), header.size());
            this->Algorithm->Decrypt (header.data(), header.size());
            EXPECT_EQ (ToHex (original), ToHex (header));
        }
    }

    // XTS without ciphertext stealing: each block depends on its own
    // position only, so the encrypted part of a header (448 bytes, one
    // partial unit) is the start of a whole unit's encryption.
    TYPED_TEST (XtsStructureTest, APartialUnitIsTheStartOfAWholeOne)
    {
        const Bytes plaintext = this->Random.Bytes (512);
        Bytes whole = plaintext;
        this->Algorithm->Encrypt (whole.data(), whole.size());

        Bytes partial (plaintext.begin(), plaintext.begin() + 448);
        this->Algorithm->Encrypt (partial.data(), partial.size());
        // The first 448 bytes of the whole unit equal the 448 bytes encrypted alone.
        EXPECT_EQ (ToHex (whole.data(), 448), ToHex (partial));
    }

    TYPED_TEST (XtsStructureTest, TheUnitNumberMatters)
    {
        const Bytes plaintext (512, 0xa5);
        const Bytes atUnit5 = this->Encrypted (plaintext, 5, 512);
        // 0x100000005 has the same low 32 bits as 5, so the high half of the unit number must
        // matter too.
        EXPECT_NE (ToHex (atUnit5), ToHex (this->Encrypted (plaintext, 6, 512)));
        EXPECT_NE (ToHex (this->Encrypted (plaintext, 0x100000005ull, 512)), ToHex (atUnit5));

        Bytes data = atUnit5;
        // Decrypting unit 5's bytes as unit 6 must not give the plaintext back.
        this->Algorithm->GetMode()->DecryptSectorsSingleThread (data.data(), 6, 1, 512);
        EXPECT_NE (ToHex (plaintext), ToHex (data));

        // Within a unit, equal blocks differ too.
        const size_t blockSize = this->Algorithm->GetMaxBlockSize();
        // The first two blocks of a unit of identical bytes differ, because the tweak moves on
        // from block to block.
        EXPECT_NE (ToHex (atUnit5.data(), blockSize), ToHex (atUnit5.data() + blockSize, blockSize));
    }

    TYPED_TEST (XtsStructureTest, PartialBlocksAreRefusedUntouched)
    {
        const size_t blockSize = this->Algorithm->GetMaxBlockSize();
        // One and a half blocks: 12 bytes for GOST, 24 for Grasshopper.
        Bytes data (blockSize + blockSize / 2, 0x33);

        EXPECT_THROW_AT (this->Algorithm->Encrypt (data.data(), data.size()), ParameterIncorrect, "Varnholde::EncryptionModeXTS::CheckWholeBlocks");
        EXPECT_THROW_AT (this->Algorithm->Decrypt (data.data(), data.size()), ParameterIncorrect, "Varnholde::EncryptionModeXTS::CheckWholeBlocks");
        // The check runs before any block is processed, so not even the whole first block changed.
        EXPECT_EQ (Bytes (data.size(), 0x33), data);
    }

    // A data cipher without its key is refused before the first byte
    // changes, whichever path the cipher takes.
    TYPED_TEST (XtsStructureTest, AnUnkeyedDataCipherIsRefusedUntouched)
    {
        // Only the mode is keyed; the algorithm's data cipher never receives a key.
        SharedPtr<EncryptionAlgorithm> unkeyed (new TypeParam());
        SharedPtr<EncryptionMode> mode (new EncryptionModeXTS());
        mode->SetKey (ConstBufferPtr (this->XtsKey.data(), this->XtsKey.size()));
        unkeyed->SetMode (mode);

        Bytes data (1024, 0x44);
        EXPECT_THROW (unkeyed->Encrypt (data.data(), data.size()), NotInitialized);
        EXPECT_THROW (unkeyed->Decrypt (data.data(), data.size()), NotInitialized);
        EXPECT_EQ (Bytes (1024, 0x44), data);
    }

    // A volume on a partition of a system-encrypted drive counts its units
    // from the drive's start: in standard XTS only.
    TYPED_TEST (XtsStructureTest, SectorOffsetShiftsTheUnitNumbersOfTheStandardPathOnly)
    {
        const Bytes plaintext = this->Random.Bytes (1024);
        // Only Grasshopper's 16-byte blocks take the standard path; GOST's 8-byte blocks take the
        // variant, where the offset must not change the result.
        const bool standardXts = this->Algorithm->GetMaxBlockSize() == 16;
        const SharedPtr<EncryptionMode> mode = this->Algorithm->GetMode();

        // The largest offset wraps in unsigned arithmetic: 10 + (2^64 - 1) is unit 9, and the
        // standard path must wrap the same way.
        for (uint64_t offset : { uint64_t (63), uint64_t (2048), std::numeric_limits<uint64_t>::max() })
        {
            SCOPED_TRACE (offset);
            // Both reference encryptions are made without an offset; the offset is then set and
            // unit 10 encrypted again.
            mode->SetSectorOffset (0);
            const Bytes plain = this->Encrypted (plaintext, 10, 512);
            const Bytes shifted = this->Encrypted (plaintext, 10 + offset, 512);

            mode->SetSectorOffset (offset);
            EXPECT_EQ (offset, mode->GetSectorOffset());
            const Bytes withOffset = this->Encrypted (plaintext, 10, 512);
            EXPECT_EQ (ToHex (standardXts ? shifted : plain), ToHex (withOffset));

            // The header's path starts at unit 0 and takes the offset alike.
            Bytes header = plaintext;
            this->Algorithm->Encrypt (header.data(), header.size());
            // With the offset set, the header's path and the sector path starting at unit 0 must
            // still give the same bytes.
            EXPECT_EQ (ToHex (this->Encrypted (plaintext, 0, 512)), ToHex (header));
        }
        mode->SetSectorOffset (0);
    }

    // The 64-bit XTS variant as the volume format defines it, block by block:
    // T = E_K2(n), and for each block C = E_{K1 ^ (n_low ^ n_high)}(P ^ T) ^ T,
    // then T = T * x in GF(2^64). The mode works a unit at a time through the
    // multi-block cipher call; both must give the same bytes.
    class LiteralGostXts
    {
    public:
        // Two separate GOST ciphers: the data cipher takes the volume key and the tweak cipher the
        // XTS key.
        LiteralGostXts (const Bytes& key, const Bytes& xtsKey)
        {
            DataCipher.SetKey (ConstBufferPtr (key.data(), key.size()));
            TweakCipher.SetKey (ConstBufferPtr (xtsKey.data(), xtsKey.size()));
        }

        void Encrypt (uint8_t* data, size_t size, uint64_t unit) const
        {
            // Copied once before the unit loop; each unit's derivation is then applied to this
            // copy.
            std::vector<byte> schedule (DataCipher.GetScheduledKeySize());
            DataCipher.CopyScheduledKey (schedule.data());

            for (size_t offset = 0; offset < size; offset += 512, ++unit)
            {
                uint8_t unitNumber[8], tweak[8];
                // The unit number in little-endian order goes into both arrays; only the tweak
                // copy is then encrypted with the XTS key.
                for (int i = 0; i < 8; ++i)
                    unitNumber[i] = tweak[i] = uint8_t (unit >> (8 * i));
                TweakCipher.EncryptBlock (tweak);
                DataCipher.DeriveScheduledKey (schedule.data(), unitNumber, 8);

                // The block loop also stops at size, so a partial last unit, as in a header, ends
                // after its last whole block.
                for (size_t block = offset; block < size && block < offset + 512; block += 8)
                {
                    for (int i = 0; i < 8; ++i)
                        data[block + i] ^= tweak[i];
                    DataCipher.EncryptWithSchedule (data + block, schedule.data());
                    for (int i = 0; i < 8; ++i)
                        data[block + i] ^= tweak[i];

                    // Multiplies the little-endian 64-bit tweak by x: shift everything left one
                    // bit and, if the top bit fell out, fold it back with XOR 0x1b into the lowest
                    // byte, the reduction by x^64 + x^4 + x^3 + x + 1. Example: 0x80 in byte 7 and
                    // zeros elsewhere become 0x1b in byte 0 and zeros elsewhere.
                    const bool carry = (tweak[7] & 0x80) != 0;
                    for (int i = 7; i > 0; --i)
                        tweak[i] = uint8_t ((tweak[i] << 1) | (tweak[i - 1] >> 7));
                    tweak[0] = uint8_t (tweak[0] << 1);
                    if (carry)
                        tweak[0] ^= 0x1b;
                }
            }
        }

    private:
        CipherGOST DataCipher;
        CipherGOST TweakCipher;
    };

    TEST_P (XtsOnEveryPathTest, GostUnitAtATimeAgreesWithTheLiteralBlockByBlockVariant)
    {
        SeededRandom random (0x60575854);
        SCOPED_TRACE (random.Description());

        for (int round = 0; round < 40; ++round)
        {
            const Bytes key = random.Bytes (32), xtsKey = random.Bytes (32);
            const SharedPtr<EncryptionAlgorithm> algorithm = KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new GOST()), key, xtsKey);
            const LiteralGostXts literal (key, xtsKey);

            // The first nine rounds take the fixed unit numbers; later rounds draw a unit at most
            // LargestUnit - 4.
            const uint64_t unit = round < int (sizeof (UnitNumbersToTry) / sizeof (UnitNumbersToTry[0]))
                ? UnitNumbersToTry[round] : random.Between (0, LargestUnit - 4);
            const uint64_t unitCount = random.Between (1, 4);
            const Bytes plaintext = random.Bytes (512 * unitCount);

            Bytes expected = plaintext;
            literal.Encrypt (expected.data(), expected.size(), unit);

            Bytes actual = plaintext;
            algorithm->GetMode()->EncryptSectorsSingleThread (actual.data(), unit, unitCount, 512);
            ASSERT_EQ (ToHex (expected), ToHex (actual)) << "unit " << unit << ", key " << ToHex (key) << ", XTS key " << ToHex (xtsKey);

            algorithm->GetMode()->DecryptSectorsSingleThread (actual.data(), unit, unitCount, 512);
            ASSERT_EQ (ToHex (plaintext), ToHex (actual));

            // A partial unit from unit 0, as in a header.
            Bytes partial = random.Bytes (8 * random.Between (1, 63));
            Bytes literalPartial = partial;
            literal.Encrypt (literalPartial.data(), literalPartial.size(), 0);
            algorithm->Encrypt (partial.data(), partial.size());
            ASSERT_EQ (ToHex (literalPartial), ToHex (partial));
        }
    }

    // Without the per-unit key words the variant would be plain XTS with a
    // 64-bit tweak: units whose number halves differ must not decrypt with
    // the cipher's own key words.
    TEST (XtsGostTest, UnitsUseTheirOwnKeyWords)
    {
        const Bytes key (32, 0x21), xtsKey (32, 0x43);
        const SharedPtr<EncryptionAlgorithm> algorithm = KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new GOST()), key, xtsKey);
        CipherGOST dataCipher, tweakCipher;
        dataCipher.SetKey (ConstBufferPtr (key.data(), key.size()));
        tweakCipher.SetKey (ConstBufferPtr (xtsKey.data(), xtsKey.size()));

        // Units 0 and 0x500000005 have equal halves, so their mask is zero; units 1 and 2^40 - 1
        // do not.
        for (uint64_t unit : { uint64_t (0), uint64_t (0x500000005ull), uint64_t (1), (uint64_t (1) << 40) - 1 })
        {
            SCOPED_TRACE (unit);
            // Starts from a zero block; the unit below is 512 zero bytes.
            byte block[8] = {}, tweak[8];
            for (int i = 0; i < 8; ++i)
                tweak[i] = byte (unit >> (8 * i));
            tweakCipher.EncryptBlock (tweak);

            Bytes encrypted (512, 0);
            algorithm->GetMode()->EncryptSectorsSingleThread (encrypted.data(), unit, 1, 512);

            // Undoes XTS on the first block with the cipher's own key words: XOR the tweak,
            // decrypt, XOR the tweak again. Only a zero mask gives back the zero plaintext.
            for (int i = 0; i < 8; ++i)
                block[i] = encrypted[i] ^ tweak[i];
            dataCipher.DecryptBlock (block);
            for (int i = 0; i < 8; ++i)
                block[i] ^= tweak[i];

            const bool halvesCancel = uint32_t (unit) == uint32_t (unit >> 32);
            EXPECT_EQ (halvesCancel, ToHex (block, 8) == ToHex (Bytes (8, 0)));
        }
    }

    // Derived vectors of the shared test-vector collection (IEEE 1619
    // structure over Kuznyechik, confirmed with the OpenSSL GOST provider).
    TEST_P (XtsOnEveryPathTest, GrasshopperKnownAnswers)
    {
        // Each vector: its name in the collection, the first unit, the length in bytes, and the
        // expected ciphertext in hex.
        struct
        {
            const char* Source;
            uint64_t Unit;
            size_t Size;
            const char* Ciphertext;
        } vectors[] = {
            { "xts-kuznyechik-512-unit0", 0, 512,
              "9c7e3dd31d903a4f60d6b9e05d6ef1591a92aa8dbbdc63ff093ba2ddb59b4abb81f0a215e992e1821864b1c3df00871c0972522d00ec712a7e00d4629adbdf42"
              "ad9574415423918ea983475ef8aff3120ef6636d8d69304212f5520a229eee933795c152f491b7edf25d843ce1033ea93842991c7b2aea3692410397c5ed3ece"
              "0839b6de478671a40f183cb1ae304ce76dfd11af60ca6765c92bfaceafaf33c4d99ce8c020b1e91c43dd1592dcf6bb89ccec7c319dde74ac3e106e77b7828122"
              "aa043925b2d30bc7e154f9490122c0f1435ac8737f3c770fea2e031f431e3697d3caae403fa93d3a8a724592916d0ea1c3baf03733b3aca88f4d5293760e4cbf"
              "8ca9082cba658704bfe9292fdc8b4ae1680adc99328fbc0372f2f67708722f8d2d22eb449dc0897d5e0d1e66529d5ffecd0ed9911f01a299ac564d15548aafe1"
              "1a971f3d0e48cfb17ad884a18b30b0260af37fc9744b2e489377d34833331426d71c688d99a33a784976e014888b91cd9634161d1e8ebad7ff7853052b21a785"
              "93109b542c2eacf9da2085f4fdace38d14174fccf897e2fb5e5c24a30223774c82690f52073102c9bc9334a192e5ebdd27c100f3feec952adc782c7a1918efb7"
              "fb8977fe7f9c95406967dae8df86294d0719c7a985fcef020ba2289edef76610f4a936bd2ebd71653c984a0f3979b795061286ff1014a5838057442da70d61f7" },
            { "xts-kuznyechik-512-units-0x1234567890..+1", 78187493530ull, 1024,
              "f8d9272c1a29cfbec429b033efca13f769c840b5519425fefcfc68c12ea87efdb006534200a6ce40eee8716e6bd03ff2e5b3f604b3256f27ceeced462ea93af6"
              "8cd2088e46bc7211c78566c77fadd36e08a1d71c4e05227963603bbfe913bc4596a42d4af4240212228cf5673bd65b64647cf401338c8a0d33686ec9ec68e6e5"
              "58a4edf57f9f496a6f91450f77e8043a37cc298e4392fc28a0fff1aba9b053dbbbc36fc511d98ccbfb7aa6894d0cb3eb6f49c7ca1e959965d672261b5d09f520"
              "6323fa177a20f36c1f76f1e9faee05a57625d9ccd30634452f0fefccbef27119c26d53b9147ee390665a13a05d8c0fd86162f8cf3efed07343299d7e7d776b9b"
              "b5b6e8d216145e845f183e09a0fbc858299a5c72ae532808b59873099ca8d17493a3b66cb5d357342f6904997f1804fa8179ec86389da698b783492b437c5eb"
              "b52ca7d4f56b169bb0e68a71a6a9b6cf5e21bc25351cc94001798ccbd8fec4d5472cd28cc12feec3e2d392d8b8dccf61475a6bea886a2e01edcdec6caca0b496"
              "96cf32005d207792055c2c8587ddcef1a43bb63c63d7896dc541dffbf605d50b67ea1c2fee819dd8eba9258afb799abe987f04ad5665f42aa25e0ff82987e51f"
              "e070cd2d3d7e8e75de029efbf4903497c8920f9d90412a0ff70e1737180837eaef988b8778979afe3ecf8c2314915cac59d2580bdbcca3fa4ba82c9f19c95835"
              "182f444df02bcae011558b85a246b1a139c251760e800c629f3ca5fbac2984d47fe10bba0fb92dde48d9cb28fe53bdfb4352419df64a0fc938c26ef7b1137a1a"
              "4dc36b676666633046107b14e614463132657e6a8754b2ea04681cdf247bb270af0427507f9f14f79ef552979efee8eca3e4ab375a3764a32174c6772d93d6b4"
              "f0c38937def770a30c227df689fc8b15d722f5504553f8bbee78d6d3d308bdf26510f0369075aebe551a95c71199e413938a16ccc2e445690491f0d5aab09e4a"
              "160b31576a0bb15027936424757054cb32645e2721afad0cad656295c01352d317f00f4dbe35c66ad93b66bce8cac56de1a2b82fa8e47dc684a2f98eb434fa9a"
              "eb819e81b24a353661c1c92b8263b7382436cba027f179e880d989718676399a820d7f1d595323f4547780d452b29a91a4ab5f3d16d31c52fe394218f0bdd944"
              "5b9cfb17af0e97eff6e3a12b5abdbbcbb36bc38a71fe8ccf87f5370004819a2906d534857d54e2a8186739b27edb8bae6788639283a1b0a02b5f43dde12a62e9"
              "f6aca9aec7806345d70d461b18c415ce289dc4ca9a4eaa78edf18a7d286e5df303d2201d2dfebde30a710c769bd7e10f9347d71ea658d892fb894d3e4e2baebd"
              "4b2dd314847aecbe6431d76110666c2f214bfcd05caa33b6e6d8c625636c71dc3573bbbe25312737696b84b25c652fbb6d13cad5d4ee6e085db7b80949b2c1f42" },
        };

        // Data key and XTS key shared by both vectors.
        const Bytes key = FromHex ("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
        const Bytes xtsKey = FromHex ("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
        const SharedPtr<EncryptionAlgorithm> algorithm = KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()), key, xtsKey);

        for (const auto& v : vectors)
        {
            SCOPED_TRACE (v.Source);
            // The plaintext is always the ramp of the vector's length.
            Bytes data = Ramp (v.Size);
            // Through the algorithm's EncryptSectors and DecryptSectors, not the mode's
            // single-thread calls used elsewhere.
            algorithm->EncryptSectors (data.data(), v.Unit, v.Size / 512, 512);
            EXPECT_EQ (v.Ciphertext, ToHex (data));
            algorithm->DecryptSectors (data.data(), v.Unit, v.Size / 512, 512);
            EXPECT_EQ (ToHex (Ramp (v.Size)), ToHex (data));
        }
    }

    // Bytes of volumes written before the vector paths existed (the XTS of
    // the portable code then, keys 00..1f and 80..9f, a ramp as plaintext):
    // every path must still read them. No outside implementation has this
    // format's GOST 28147-89 XTS; Grasshopper's units near 2^32 and its
    // header-sized buffer add to the public vectors above.
    TEST_P (XtsOnEveryPathTest, BytesOfEarlierVolumesStayTheSame)
    {
        // The last two vectors use 131 units; the assertion keeps that longer than the
        // TweaksPerCall units one call takes, so the hand-over from one call to the next is
        // covered.
        static_assert (EncryptionModeXTS::TweaksPerCall < 131, "a vector below spans two calls");
        struct
        {
            bool Gost;
            uint64_t Unit;
            size_t Size;        // from unit 0 through Encrypt when not a whole unit
            const char* Ciphertext;
            // Each vector sets exactly one of the two: the full ciphertext for the first, the
            // SHA-256 of the ciphertext for the rest.
            const char* Sha256;
        } vectors[] = {
            { true, 0, 512,
              "98f5f2b63068fb80947e1c26fe402fecd562e6e6c33c6a2a01b35751b596087bcc37ec10a84530dd503df7cf4fe76521bbc8324eda0cfea8495d84841e0b8781"
              "827ec84e9eba2e5403c1901ef751602bd7905adab97eaefd60e1dd8e9e92008f0beb9c1f0eb3021838145c26804a032bfe06e6e1ac2b7c713ab4c3d5664f30a1"
              "5a9b80da06c66ad91e5881eb8efdb6b3eeacb02a821a81dd0e9be0d089cc9daa7ab8314bd3f5cda80a7bf4d025e9c4f85ce290a29c8afdfb1ce6d6f2d30ddc49"
              "bbdda78fe10d0c1e64a01b2cf373f66d5a22aa36686f1afe758699ae552f490129f5ffa7a2f89a9763f5fcda45f5708cb9157b8389d6d7ca3854e39dd68fd497"
              "5c78fa4b31acf97da6d20b5b8d5b88748f7d7a4a127875bb44c0e8e111aba6d6909cfbc11b345c4e33511ba4034d5beb3642380ae9b1d8adc2484fc93cab6d4e"
              "5f5b5bb1886323d6e8ac5483f678222980e202587d340ea5b2f84f1ccdef880521395420baf34fcbe7e48fe0c1a7c2e2460072e4943fac37cf67a815902b40d4"
              "abc1cd8faf13b130c962c0faf6d1a3d05d68551ffc15759ab241311e1992b9b166a94b5983c20e63db1fb22889d7c539ea13d773412cfabe44eb22e8c06eacad"
              "a14070c450415134d402fceec6676fd19984c77b3003e4aac4202dcac1f02c0fe0efb94df5ac1b8027a0d16a9bd60a6e9bac1dc1da157127ac648074df633635",
              nullptr },
            { true, 0x500000005ull, 512, nullptr, "cdb4d09a10bf990d549bafbfc81545a052f02f9562bd7dad34ad9a7f8d5891e7" },
            { true, (uint64_t (1) << 40) - 2, 65536, nullptr, "03123ddff2d5788dcabfa39428e64c8c36f700e517a5135e5127f65f2d9a1bab" },
            { true, 0, 448, nullptr, "d800de8fbc14de3957064a7c73a74a816b235692c7627fc66d61ec47bff24fbd" },
            { false, (uint64_t (1) << 32) - 2, 65536, nullptr, "3b90c590de32d2ba6bb4f20a321db2a3434a094acec1e462ba64959bdc500e2c" },
            { false, 0, 448, nullptr, "fb2ac88315be523f2eac23ffa8e87d4db44c75ee5c9726173e855a37c6fc8d91" },
            // More units than one call of the mode takes.
            { true, (uint64_t (1) << 40) - 2, 512 * 131, nullptr, "b3277ceeb1f67a74b8a7cb39e7702e0e375093e51547b3a48f4ba259d299ff75" },
            { false, (uint64_t (1) << 32) - 2, 512 * 131, nullptr, "867409b4e39f6ece7cbf001a42d57de660257c101528d505330dedad3365ad19" },
        };

        const Bytes key = FromHex ("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
        const Bytes xtsKey = FromHex ("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
        const SharedPtr<EncryptionAlgorithm> gost = KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new GOST()), key, xtsKey);
        const SharedPtr<EncryptionAlgorithm> grasshopper = KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()), key, xtsKey);

        for (const auto& v : vectors)
        {
            const SharedPtr<EncryptionAlgorithm>& algorithm = v.Gost ? gost : grasshopper;
            SCOPED_TRACE (std::string (v.Gost ? "GOST" : "Grasshopper") + ", unit " + std::to_string (v.Unit) + ", " + std::to_string (v.Size) + " bytes");
            // Whole-unit vectors start at their own unit through the single-thread sector call;
            // 448-byte vectors start at unit 0 through Encrypt.
            const bool wholeUnits = v.Size % 512 == 0;
            Bytes data = Ramp (v.Size);
            if (wholeUnits)
                algorithm->GetMode()->EncryptSectorsSingleThread (data.data(), v.Unit, v.Size / 512, 512);
            else
                algorithm->Encrypt (data.data(), data.size());

            if (v.Ciphertext)
                EXPECT_EQ (v.Ciphertext, ToHex (data));
            else
                EXPECT_EQ (v.Sha256, Sha256 (data));

            if (wholeUnits)
                algorithm->GetMode()->DecryptSectorsSingleThread (data.data(), v.Unit, v.Size / 512, 512);
            else
                algorithm->Decrypt (data.data(), data.size());
            // Whichever path encrypted, the matching decryption must give the ramp back.
            EXPECT_EQ (ToHex (Ramp (v.Size)), ToHex (data));
        }
    }

    // One instance of the path tests for each cipher path that EveryCipherPath reports, named by
    // CipherPathTestName.
    INSTANTIATE_TEST_SUITE_P (EveryPath, XtsOnEveryPathTest, ::testing::ValuesIn (EveryCipherPath()), CipherPathTestName);

    TEST (EncryptionModeTest, KeyingInEitherOrder)
    {
        const Bytes key (32, 1), xtsKey (32, 2);
        Bytes expected (512, 0), actual (512, 0);
        // Reference bytes from the usual keying order.
        KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()), key, xtsKey)->Encrypt (expected.data(), expected.size());

        SharedPtr<EncryptionAlgorithm> algorithm (new GRASSHOPPER());
        SharedPtr<EncryptionMode> mode (new EncryptionModeXTS());
        // Keyed before it has any ciphers: IsKeySet stays false and ValidateState refuses until
        // SetMode hands the mode the algorithm's ciphers.
        mode->SetKey (ConstBufferPtr (xtsKey.data(), xtsKey.size()));
        EXPECT_FALSE (mode->IsKeySet());
        EXPECT_THROW_AT (mode->ValidateState(), NotInitialized, "Varnholde::EncryptionMode::ValidateState");
        algorithm->SetMode (mode);
        EXPECT_TRUE (mode->IsKeySet());
        mode->ValidateState();
        // The algorithm's own key arrives last, yet the result must equal the reference.
        algorithm->SetKey (ConstBufferPtr (key.data(), key.size()));

        algorithm->Encrypt (actual.data(), actual.size());
        EXPECT_EQ (ToHex (expected), ToHex (actual));
        // The mode keeps the XTS key it was given.
        EXPECT_EQ (ToHex (xtsKey), ToHex (mode->GetKey().GetData(), mode->GetKey().Size()));
    }

    TEST (EncryptionModeTest, KeyProblems)
    {
        EncryptionModeXTS mode;
        // The key size comes from the ciphers: before SetCiphers it is refused, afterwards it is
        // 32, even when SetCiphers itself failed.
        EXPECT_THROW_AT (mode.GetKeySize(), NotInitialized, "Varnholde::EncryptionModeXTS::GetKeySize");
        // An empty key is refused where the key buffer is allocated.
        EXPECT_THROW_AT (mode.SetKey (ConstBufferPtr()), ParameterIncorrect, "Varnholde::Buffer::Allocate");

        // A key shorter than the tweak ciphers need fails in the range check.
        GRASSHOPPER algorithm;
        const Bytes shortKey (16, 1);
        // 16 bytes, half of what the tweak ciphers need.
        mode.SetKey (ConstBufferPtr (shortKey.data(), shortKey.size()));
        EXPECT_THROW_AT (mode.SetCiphers (algorithm.GetCiphers()), ParameterIncorrect, "Varnholde::Buffer::GetRange");
        EXPECT_EQ (32u, mode.GetKeySize());
    }

    // Without ciphers the mode would hand the plaintext back unchanged.
    TEST (EncryptionModeTest, AModeWithoutCiphersRefusesToWork)
    {
        EncryptionModeXTS mode;
        const Bytes xtsKey (32, 2);
        mode.SetKey (ConstBufferPtr (xtsKey.data(), xtsKey.size()));

        Bytes data (512, 0x77);
        // Both entry points check the state before touching the data, which stays as it was.
        EXPECT_THROW_AT (mode.Encrypt (data.data(), data.size()), NotInitialized, "Varnholde::EncryptionMode::ValidateState");
        EXPECT_THROW_AT (mode.EncryptSectorsSingleThread (data.data(), 0, 1, 512), NotInitialized, "Varnholde::EncryptionMode::ValidateState");
        EXPECT_EQ (Bytes (512, 0x77), data);
    }

    TEST (EncryptionModeTest, ParametersAndNames)
    {
        EncryptionModeXTS mode;
        byte data[1] = {};
        // Accepted: one 512-byte sector and eight 4096-byte sectors. Refused: zero sectors, a
        // sector size of 0, 520 (not a multiple of 512) and 256 (below 512).
        struct { uint64_t Count; size_t SectorSize; bool Valid; } cases[] = {
            { 1, 512, true }, { 8, 4096, true }, { 0, 512, false }, { 1, 0, false }, { 1, 520, false }, { 1, 256, false },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (::testing::Message() << c.Count << " x " << c.SectorSize);
            if (c.Valid)
                mode.ValidateParameters (data, c.Count, c.SectorSize);
            else
                EXPECT_THROW_AT (mode.ValidateParameters (data, c.Count, c.SectorSize), ParameterIncorrect, "Varnholde::EncryptionMode::ValidateParameters");
        }

        EXPECT_EQ (L"XTS", mode.GetName());
        EXPECT_EQ (typeid (EncryptionModeXTS), typeid (*mode.CreateNew()));
        // XTS is the only mode available.
        EncryptionModeList modes = EncryptionMode::GetAvailableModes();
        ASSERT_EQ (1u, modes.size());
        EXPECT_EQ (typeid (EncryptionModeXTS), typeid (*modes.front()));
    }
}
