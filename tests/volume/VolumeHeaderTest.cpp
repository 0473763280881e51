/*
 * Exercises VolumeHeader end to end: headers made by Create are compared byte for byte with images
 * that HeaderImage builds from HeaderFields, then decrypted again and read back field by field. A
 * table of damaged headers pins down the order of Decrypt's checks, since each case either opens,
 * is refused with false, or throws a given exception from a given function. Further tests cover
 * empty and keyfile-only passwords, re-encryption with EncryptNew, argument checks and the
 * accepted sector sizes. The fixture supplies a seeded salt and data key. The View helpers wrap
 * Bytes as buffer views that point into them, so the vectors must outlive every view.
 */
#include <cstdio>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/volume/HeaderImage.h"
#include "volume/EncryptionModeXTS.h"
#include "volume/Keyfile.h"
#include "volume/VolumeExceptions.h"
#include "volume/VolumeHeader.h"

namespace Varnholde
{
    namespace
    {
        // Every header key in these tests comes from this password unless a test passes another
        // one to DecryptWith or HeaderImage::HeaderKey.
        const std::string Password = "header password";

        // The size comes from text.size(), so no terminating zero byte becomes part of the
        // password.
        VolumePassword VolumePasswordOf (const std::string& text)
        {
            return VolumePassword (reinterpret_cast<const byte*> (text.data()), text.size());
        }

        // The view points into the vector's storage, so the vector must stay alive and must not be
        // resized while the view is in use.
        ConstBufferPtr View (const Bytes& bytes)
        {
            return ConstBufferPtr (bytes.data(), bytes.size());
        }

        // Writable counterpart used for the images that Create, EncryptNew and Serialize fill.
        BufferPtr View (Bytes& bytes)
        {
            return BufferPtr (bytes.data(), bytes.size());
        }

        // With a single function, Decrypt runs only one key derivation; the damaged-header table
        // seals its images under a Stribog-derived key, so this list is enough to reach them.
        Pkcs5KdfList StribogOnly ()
        {
            Pkcs5KdfList list;
            list.push_back (SharedPtr<Pkcs5Kdf> (new Pkcs5HmacStribog()));
            return list;
        }

        // Decrypt tries each listed KDF against every available algorithm and mode, returning true
        // once one combination opens the image and false when none does; exceptions pass through
        // to the caller.
        bool DecryptWith (VolumeHeader& header, const Bytes& image, const std::string& password, const Pkcs5KdfList& kdfs = Pkcs5Kdf::GetAvailableAlgorithms())
        {
            return header.Decrypt (View (image), VolumePasswordOf (password), kdfs, EncryptionAlgorithm::GetAvailableAlgorithms(),
                EncryptionMode::GetAvailableModes());
        }

        // A key derivation that only counts its calls.
        class CountingKdf : public Pkcs5Kdf
        {
        public:
            using Pkcs5Kdf::DeriveKey;
            // The output buffer is left untouched; the only effect is the count that the
            // empty-password test reads.
            void DeriveKey (const BufferPtr&, const VolumePassword&, const ConstBufferPtr&, int) const override { ++Calls; }
            // The remaining overrides give Decrypt a hash, an iteration count of one and a name,
            // so this object can stand where a real derivation is expected.
            SharedPtr<Hash> GetHash () const override { return SharedPtr<Hash> (new Stribog()); }
            int GetIterationCount () const override { return 1; }
            std::wstring GetName () const override { return L"counting"; }

            // Mutable because DeriveKey is const; the test reads it through a raw pointer after
            // the list has taken ownership.
            mutable int Calls = 0;
        };
    }

    // Every test starts from the same seeded generator, so its salt, data key and later random
    // buffers repeat from run to run and a failure can be reproduced.
    class VolumeHeaderTest : public ::testing::Test
    {
    protected:
        // Draws happen in order, so adding or removing a Random.Bytes call here or in a test
        // shifts every value drawn after it.
        VolumeHeaderTest () : Random (0x4845414445)
        {
            // 64 bytes is the salt length Create and EncryptNew accept; 32 or 63 bytes are refused
            // with ParameterIncorrect.
            Salt = Random.Bytes (64);
            // 64 bytes matches GetLargestSerializedKeySize; Create refuses a 63-byte data key.
            DataKey = Random.Bytes (64);
        }

        // Options for a header over the fixture's data key and salt; the
        // header key must outlive them.
        VolumeHeaderCreationOptions CreationOptions (const SharedPtr<EncryptionAlgorithm>& algorithm, const SharedPtr<Pkcs5Kdf>& kdf,
            const Bytes& headerKey, uint32 sectorSize) const
        {
            VolumeHeaderCreationOptions options;
            // The options keep views into this fixture's DataKey and Salt, so they must not
            // outlive the fixture.
            options.DataKey = View (DataKey);
            options.EncryptionAlgorithm = algorithm;
            options.Kdf = kdf;
            options.HeaderKey = View (headerKey);
            options.Salt = View (Salt);
            // The sector size must pass IsValidSectorSize or Create throws; VolumeDataSize and
            // VolumeDataStart keep their defaults for the caller to set.
            options.SectorSize = sectorSize;
            return options;
        }

        SeededRandom Random;
        // Salt and DataKey stay unchanged after construction, since options and expected images
        // read them directly.
        Bytes Salt;
        Bytes DataKey;
    };

    // Every key derivation with every algorithm, in both header sizes: the
    // header that Create writes is byte for byte the one the format gives,
    // and it decrypts to the fields and key it was made with.
    TEST_F (VolumeHeaderTest, CreatedHeadersDecryptWithEveryKdfAndAlgorithm)
    {
        // The trace carries the generator's description, so a failing run reports how to reproduce
        // its random bytes.
        SCOPED_TRACE (Random.Description());

        // A 512-byte header is paired with 512-byte sectors and a 65536-byte header with 4096-byte
        // sectors, covering both sizes with one loop.
        for (uint32 headerSize : { 512u, 65536u })
        {
            for (const SharedPtr<Pkcs5Kdf>& kdf : Pkcs5Kdf::GetAvailableAlgorithms())
            {
                for (const SharedPtr<EncryptionAlgorithm>& algorithm : EncryptionAlgorithm::GetAvailableAlgorithms())
                {
                    // Only one KDF produces a hidden header, so both volume types appear across
                    // the loop without doubling it; a hidden header also stores the data size as
                    // its hidden volume data size.
                    const bool hidden = kdf->GetName() == L"HMAC-GOST R 34.11-94";
                    const uint32 sectorSize = headerSize == 512 ? 512 : 4096;
                    const std::wstring kdfName = kdf->GetName(), algorithmName = algorithm->GetName();
                    SCOPED_TRACE (std::to_string (headerSize) + " bytes, " + std::string (kdfName.begin(), kdfName.end())
                        + ", " + std::string (algorithmName.begin(), algorithmName.end()));

                    // The header key is derived here independently and handed to Create, so the
                    // comparison below also checks that Create encrypts with exactly that key.
                    const Bytes headerKey = HeaderImage::HeaderKey (*kdf, Password, Salt);
                    VolumeHeaderCreationOptions options = CreationOptions (algorithm, kdf, headerKey, sectorSize);
                    // A size above 32 bits shows that the 64-bit size fields are stored whole.
                    options.VolumeDataSize = 0x123456789000ull;
                    options.VolumeDataStart = 0x20000;
                    options.Type = hidden ? VolumeType::Hidden : VolumeType::Normal;

                    VolumeHeader created (headerSize);
                    // Filling with 0xAA makes any byte that Create does not write show up in the
                    // hex comparison below.
                    Bytes image (headerSize, 0xAA);
                    created.Create (View (image), options);

                    // These are the fields the format stores for the options above: the encrypted
                    // area spans the whole data size from VolumeDataStart, and the other fields
                    // keep their HeaderFields defaults.
                    HeaderFields fields;
                    fields.DataKey = DataKey;
                    fields.SectorSize = sectorSize;
                    fields.HiddenVolumeDataSize = hidden ? 0x123456789000ull : 0;
                    fields.VolumeDataSize = fields.EncryptedAreaLength = 0x123456789000ull;
                    fields.EncryptedAreaStart = 0x20000;
                    // Hex strings make the failure message show the differing bytes; ASSERT
                    // returns from the whole test, ending all remaining combinations.
                    ASSERT_EQ (ToHex (HeaderImage::Seal (Salt, HeaderImage::PlainPart (fields, headerSize - 64), *algorithm, headerKey)), ToHex (image));
                    // Create keeps the very KDF object it was given, not a copy, so the pointers
                    // are compared.
                    EXPECT_EQ (kdf.get(), created.GetPkcs5Kdf().get());

                    // A second header object makes sure nothing set by Create carries over into
                    // the decrypted values.
                    VolumeHeader opened (headerSize);
                    ASSERT_TRUE (DecryptWith (opened, image, Password));
                    EXPECT_EQ (kdf->GetName(), opened.GetPkcs5Kdf()->GetName());
                    EXPECT_EQ (algorithm->GetName(), opened.GetEncryptionAlgorithm()->GetName());
                    // Create writes version 0x1300 as both header and minimum program version, and
                    // leaves both times at zero.
                    EXPECT_EQ (0x1300, opened.GetHeaderVersion());
                    EXPECT_EQ (0x1300, opened.GetMinRequiredProgramVersion());
                    EXPECT_EQ (0u, opened.GetVolumeCreationTime());
                    EXPECT_EQ (0u, opened.GetHeaderCreationTime());
                    EXPECT_EQ (hidden ? VolumeType::Hidden : VolumeType::Normal, opened.GetType());
                    EXPECT_EQ (hidden ? 0x123456789000ull : 0u, opened.GetHiddenVolumeDataSize());
                    EXPECT_EQ (0x123456789000ull, opened.GetVolumeDataSize());
                    EXPECT_EQ (0x123456789000ull, opened.GetEncryptedAreaLength());
                    EXPECT_EQ (0x20000u, opened.GetEncryptedAreaStart());
                    EXPECT_EQ (sectorSize, opened.GetSectorSize());
                    EXPECT_EQ (0u, opened.GetFlags());

                    // The stored key area is 256 bytes: the 64-byte data key followed by zeros.
                    Bytes keyArea (DataKey);
                    keyArea.resize (256, 0);
                    const ConstBufferPtr openedKey = opened.GetDataAreaKey();
                    EXPECT_EQ (ToHex (keyArea), ToHex (openedKey.GetData(), openedKey.Size()));

                    // The algorithm comes keyed for the data area.
                    Bytes expected = Random.Bytes (1024), actual = expected;
                    // Two 512-byte sectors starting at sector 7 are encrypted by an algorithm
                    // keyed directly with DataKey; equal output means Decrypt keyed its algorithm
                    // with the same key.
                    HeaderImage::Keyed (*algorithm, DataKey)->EncryptSectors (expected.data(), 7, 2, 512);
                    opened.GetEncryptionAlgorithm()->EncryptSectors (actual.data(), 7, 2, 512);
                    EXPECT_EQ (ToHex (expected), ToHex (actual));
                }
            }
        }
    }

    // Each check of a decrypted header, alone and against its neighbours in
    // the order they are made: a refusal means "not this key" (false), an
    // exception ends the decryption.
    TEST_F (VolumeHeaderTest, DamagedHeadersAreRefusedOrRaiseInOrder)
    {
        // Opens means Decrypt returned true, Refused means it returned false, Throws means an
        // exception escaped it.
        enum Outcome { Opens, Refused, Throws };

        // Fields edits HeaderFields before PlainPart computes the CRCs, so a CRC error field
        // corrupts the stored CRC itself; Part edits the finished 448-byte plain part, so each
        // change there must be caught by a CRC. The key area runs from offset 192 to the end of
        // the part, 256 bytes, so p[447] is its last byte. Exception and Raiser are read only for
        // Throws rows, SectorSize only for Opens rows.
        const struct Row
        {
            const char* Case;
            std::function<void (HeaderFields&)> Fields;
            std::function<void (Bytes&)> Part;      // on the plain part, after both CRCs
            Outcome Result;
            const std::type_info* Exception;
            const char* Raiser;
            uint32 SectorSize;                      // when it opens
        } rows[] = {
            { "intact", nullptr, nullptr, Opens, nullptr, nullptr, 512 },
            { "magic TRUf", [] (HeaderFields& f) { f.Magic = "TRUf"; }, nullptr, Refused, nullptr, nullptr, 0 },
            { "magic wrong before version 0x1301", [] (HeaderFields& f) { f.Magic = "EURT"; f.Version = 0x1301; }, nullptr, Refused, nullptr, nullptr, 0 },
            { "version 0", [] (HeaderFields& f) { f.Version = 0; }, nullptr,
                Throws, &typeid (OlderVersionRequired), "Varnholde::VolumeHeader::Deserialize", 0 },
            { "version 0 before the header CRC", [] (HeaderFields& f) { f.Version = 0; f.HeaderCrcError = 1; }, nullptr,
                Throws, &typeid (OlderVersionRequired), "Varnholde::VolumeHeader::Deserialize", 0 },
            { "version 0x1301", [] (HeaderFields& f) { f.Version = 0x1301; }, nullptr,
                Throws, &typeid (HigherVersionRequired), "Varnholde::VolumeHeader::Deserialize", 0 },
            { "version 0xFFFF before the header CRC", [] (HeaderFields& f) { f.Version = 0xFFFF; f.HeaderCrcError = 1; }, nullptr,
                Throws, &typeid (HigherVersionRequired), "Varnholde::VolumeHeader::Deserialize", 0 },
            { "version 1", [] (HeaderFields& f) { f.Version = 1; }, nullptr, Opens, nullptr, nullptr, 512 },
            { "version 3 has no header CRC", [] (HeaderFields& f) { f.Version = 3; f.HeaderCrcError = 1; }, nullptr, Opens, nullptr, nullptr, 512 },
            { "version 3 keeps 512-byte sectors", [] (HeaderFields& f) { f.Version = 3; f.SectorSize = 1000; }, nullptr, Opens, nullptr, nullptr, 512 },
            { "version 4 with a wrong header CRC", [] (HeaderFields& f) { f.Version = 4; f.HeaderCrcError = 1; }, nullptr, Refused, nullptr, nullptr, 0 },
            { "version 4 keeps 512-byte sectors", [] (HeaderFields& f) { f.Version = 4; f.SectorSize = 4096; }, nullptr, Opens, nullptr, nullptr, 512 },
            { "version 5 with 4096-byte sectors", [] (HeaderFields& f) { f.Version = 5; f.SectorSize = 4096; }, nullptr, Opens, nullptr, nullptr, 4096 },
            { "version 5 with 1000-byte sectors", [] (HeaderFields& f) { f.Version = 5; f.SectorSize = 1000; }, nullptr,
                Throws, &typeid (ParameterIncorrect), "Varnholde::VolumeHeader::Deserialize", 0 },
            { "sector size 0", [] (HeaderFields& f) { f.SectorSize = 0; }, nullptr,
                Throws, &typeid (ParameterIncorrect), "Varnholde::VolumeHeader::Deserialize", 0 },
            { "sector size 8192", [] (HeaderFields& f) { f.SectorSize = 8192; }, nullptr,
                Throws, &typeid (ParameterIncorrect), "Varnholde::VolumeHeader::Deserialize", 0 },
            { "sector size before the key area CRC", [] (HeaderFields& f) { f.SectorSize = 1536 + 1; f.KeyAreaCrcError = 1; }, nullptr,
                Throws, &typeid (ParameterIncorrect), "Varnholde::VolumeHeader::Deserialize", 0 },
            { "minimum program version 0x1301", [] (HeaderFields& f) { f.MinProgramVersion = 0x1301; }, nullptr,
                Throws, &typeid (HigherVersionRequired), "Varnholde::VolumeHeader::Deserialize", 0 },
            { "header CRC before the minimum program version", [] (HeaderFields& f) { f.MinProgramVersion = 0x1301; f.HeaderCrcError = 1; }, nullptr,
                Refused, nullptr, nullptr, 0 },
            { "version 3: minimum program version without a header CRC",
                [] (HeaderFields& f) { f.Version = 3; f.MinProgramVersion = 0x1301; f.HeaderCrcError = 1; }, nullptr,
                Throws, &typeid (HigherVersionRequired), "Varnholde::VolumeHeader::Deserialize", 0 },
            { "minimum program version before the key area CRC", [] (HeaderFields& f) { f.MinProgramVersion = 0xFFFF; f.KeyAreaCrcError = 1; }, nullptr,
                Throws, &typeid (HigherVersionRequired), "Varnholde::VolumeHeader::Deserialize", 0 },
            { "key area CRC wrong", [] (HeaderFields& f) { f.KeyAreaCrcError = 1; }, nullptr, Refused, nullptr, nullptr, 0 },
            { "header CRC wrong", [] (HeaderFields& f) { f.HeaderCrcError = 0x80000000; }, nullptr, Refused, nullptr, nullptr, 0 },
            { "key byte changed", nullptr, [] (Bytes& p) { p[192 + 40] ^= 0x10; }, Refused, nullptr, nullptr, 0 },
            { "zero byte of the key area changed", nullptr, [] (Bytes& p) { p[447] ^= 0x01; }, Refused, nullptr, nullptr, 0 },
            { "version lowered", nullptr, [] (Bytes& p) { p[5] = 0xFF; p[4] = 0x12; }, Refused, nullptr, nullptr, 0 },
            { "minimum program version changed", nullptr, [] (Bytes& p) { p[7] ^= 1; }, Refused, nullptr, nullptr, 0 },
            { "key area CRC field changed", nullptr, [] (Bytes& p) { p[8] ^= 1; }, Refused, nullptr, nullptr, 0 },
            { "volume creation time changed", nullptr, [] (Bytes& p) { p[19] ^= 1; }, Refused, nullptr, nullptr, 0 },
            { "header creation time changed", nullptr, [] (Bytes& p) { p[27] ^= 1; }, Refused, nullptr, nullptr, 0 },
            { "hidden volume data size changed", nullptr, [] (Bytes& p) { p[28] ^= 1; }, Refused, nullptr, nullptr, 0 },
            { "volume data size changed", nullptr, [] (Bytes& p) { p[43] ^= 1; }, Refused, nullptr, nullptr, 0 },
            { "encrypted area start changed", nullptr, [] (Bytes& p) { p[44] ^= 1; }, Refused, nullptr, nullptr, 0 },
            { "encrypted area length changed", nullptr, [] (Bytes& p) { p[59] ^= 1; }, Refused, nullptr, nullptr, 0 },
            { "flags changed", nullptr, [] (Bytes& p) { p[63] ^= 1; }, Refused, nullptr, nullptr, 0 },
            { "sector size changed", nullptr, [] (Bytes& p) { p[66] ^= 0x10; }, Refused, nullptr, nullptr, 0 },
            { "reserved byte changed", nullptr, [] (Bytes& p) { p[100] ^= 1; }, Refused, nullptr, nullptr, 0 },
            { "header CRC field changed", nullptr, [] (Bytes& p) { p[191] ^= 1; }, Refused, nullptr, nullptr, 0 },
        };

        // One algorithm suffices because every check runs on the decrypted plain part; headerKey
        // must come from the same KDF that StribogOnly lists.
        const SharedPtr<EncryptionAlgorithm> algorithm (new GOST());
        const Bytes headerKey = HeaderImage::HeaderKey (Pkcs5HmacStribog(), Password, Salt);

        for (const Row& row : rows)
        {
            SCOPED_TRACE (row.Case);
            HeaderFields fields;
            fields.DataKey = DataKey;
            // A 1 MiB area starting at 131072 keeps the intact row valid, so only each row's own
            // change decides its outcome.
            fields.VolumeDataSize = fields.EncryptedAreaLength = 1 << 20;
            fields.EncryptedAreaStart = 131072;
            if (row.Fields)
                row.Fields (fields);

            // 448 is the 512-byte header minus its 64-byte salt.
            Bytes part = HeaderImage::PlainPart (fields, 448);
            if (row.Part)
                row.Part (part);
            // Seal joins the salt with the part encrypted under headerKey, giving the 512-byte
            // image Decrypt expects.
            const Bytes image = HeaderImage::Seal (Salt, part, *algorithm, headerKey);

            // A fresh header per row keeps values from an earlier row out of the checks.
            VolumeHeader header (512);
            try
            {
                const bool opened = DecryptWith (header, image, Password, StribogOnly());
                // Reaching this line means nothing was thrown, so a Throws row fails here.
                EXPECT_NE (Throws, row.Result) << "nothing thrown";
                EXPECT_EQ (row.Result == Opens, opened);
                // Only an opened header has a sector size worth checking; versions below 5 report
                // 512 whatever the field holds.
                if (opened)
                {
                    EXPECT_EQ (row.SectorSize, header.GetSectorSize());
                }
            }
            catch (const Exception& e)
            {
                // ASSERT ends the test on an unexpected exception, printing its type and message
                // so the failing row can be identified.
                ASSERT_EQ (Throws, row.Result) << typeid (e).name() << " " << e.what();
                EXPECT_EQ (*row.Exception, typeid (e));
                // The message carries the raising function's source position, which
                // IsSourcePositionOf matches against the row's Raiser.
                EXPECT_PRED_FORMAT2 (IsSourcePositionOf, e.what(), row.Raiser);
                // Header checks raise with no subject, since they do not concern a file or device.
                EXPECT_EQ (L"", e.GetSubject());
            }
        }
    }

    TEST_F (VolumeHeaderTest, FieldsComeFromTheirOffsets)
    {
        // Each field gets its own byte pattern, so a field read from the wrong offset or in the
        // wrong byte order yields a different value.
        HeaderFields fields;
        fields.DataKey = DataKey;
        fields.Version = 5;
        fields.MinProgramVersion = 0x0700;
        fields.VolumeCreationTime = 0x0102030405060708ull;
        fields.HeaderCreationTime = 0x1112131415161718ull;
        fields.HiddenVolumeDataSize = 0x2122232425262728ull;
        fields.VolumeDataSize = 0x3132333435363738ull;
        fields.EncryptedAreaStart = 0x4142434445464748ull;
        fields.EncryptedAreaLength = 0x5152535455565758ull;
        fields.Flags = 0x61626364;
        // 2048 is a valid sector size, and version 5 is one that reads the stored sector size.
        fields.SectorSize = 2048;

        const SharedPtr<EncryptionAlgorithm> algorithm (new GRASSHOPPER());
        // Build derives the key, lays out the plain part and seals it for a 65536-byte header in
        // one call.
        const Bytes image = HeaderImage::Build (fields, 65536, Password, Pkcs5HmacWhirlpool(), *algorithm, Salt);

        VolumeHeader header (65536);
        ASSERT_TRUE (DecryptWith (header, image, Password));
        EXPECT_EQ (L"HMAC-Whirlpool", header.GetPkcs5Kdf()->GetName());
        EXPECT_EQ (L"Gost Grasshopper", header.GetEncryptionAlgorithm()->GetName());
        EXPECT_EQ (5, header.GetHeaderVersion());
        EXPECT_EQ (0x0700, header.GetMinRequiredProgramVersion());
        EXPECT_EQ (0x0102030405060708ull, header.GetVolumeCreationTime());
        EXPECT_EQ (0x1112131415161718ull, header.GetHeaderCreationTime());
        EXPECT_EQ (0x2122232425262728ull, header.GetHiddenVolumeDataSize());
        // The nonzero hidden volume data size alone makes this header report Hidden.
        EXPECT_EQ (VolumeType::Hidden, header.GetType());
        EXPECT_EQ (0x3132333435363738ull, header.GetVolumeDataSize());
        EXPECT_EQ (0x4142434445464748ull, header.GetEncryptedAreaStart());
        EXPECT_EQ (0x5152535455565758ull, header.GetEncryptedAreaLength());
        EXPECT_EQ (0x61626364u, header.GetFlags());
        EXPECT_EQ (2048u, header.GetSectorSize());
    }

    TEST_F (VolumeHeaderTest, WrongPasswordsAndForeignDataDoNotOpen)
    {
        HeaderFields fields;
        fields.DataKey = DataKey;
        const Bytes image = HeaderImage::Build (fields, 512, Password, Pkcs5HmacGostHash(), GRASSHOPPER(), Salt);

        VolumeHeader header (512);
        // The same header object is reused; after two failed Decrypt calls it still opens the
        // right image.
        EXPECT_FALSE (DecryptWith (header, image, Password + "!"));
        // Random bytes of header size stand for data that was never a header.
        EXPECT_FALSE (DecryptWith (header, Random.Bytes (512), Password));
        EXPECT_TRUE (DecryptWith (header, image, Password));
    }

    TEST_F (VolumeHeaderTest, AnEmptyPasswordIsRefusedBeforeAnyKeyDerivation)
    {
        // The raw pointer is kept only to read Calls; the SharedPtr in kdfs owns the object.
        CountingKdf* counting = new CountingKdf;
        Pkcs5KdfList kdfs;
        kdfs.push_back (SharedPtr<Pkcs5Kdf> (counting));

        VolumeHeader header (512);
        const Bytes image (512, 0);
        // An empty password throws PasswordEmpty from Decrypt before any key derivation, as the
        // zero count below confirms.
        EXPECT_THROW_AT (header.Decrypt (View (image), VolumePassword(), kdfs, EncryptionAlgorithm::GetAvailableAlgorithms(),
            EncryptionMode::GetAvailableModes()), PasswordEmpty, "Varnholde::VolumeHeader::Decrypt");
        EXPECT_EQ (0, counting->Calls);

        // The key derivation runs once per function, not per algorithm.
        EXPECT_FALSE (header.Decrypt (View (image), VolumePasswordOf ("x"), kdfs, EncryptionAlgorithm::GetAvailableAlgorithms(),
            EncryptionMode::GetAvailableModes()));
        // One call although every available algorithm and mode was tried, so the derived key is
        // reused across them.
        EXPECT_EQ (1, counting->Calls);
    }

    TEST_F (VolumeHeaderTest, APasswordMadeOfKeyfilesAloneOpens)
    {
        TemporaryDirectory directory;
        {
            // Opened in binary mode so the keyfile holds exactly the given bytes.
            std::FILE* keyfile = std::fopen ((directory / "keyfile").c_str(), "wb");
            ASSERT_NE (nullptr, keyfile);
            std::fputs ("keyfile content", keyfile);
            std::fclose (keyfile);
        }
        SharedPtr<KeyfileList> keyfiles (new KeyfileList);
        keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (directory / "keyfile"))));
        // A null password makes the keyfiles the whole password.
        const SharedPtr<VolumePassword> applied = Keyfile::ApplyListToPassword (keyfiles, SharedPtr<VolumePassword>());

        Bytes derived (64);
        // This header key is derived from the keyfile-based password, so only that password can
        // open the image.
        Pkcs5HmacStribog().DeriveKey (View (derived), *applied, View (Salt));

        VolumeHeaderCreationOptions options = CreationOptions (SharedPtr<EncryptionAlgorithm> (new GOST()),
            SharedPtr<Pkcs5Kdf> (new Pkcs5HmacStribog()), derived, 512);
        options.VolumeDataSize = 1 << 20;
        options.VolumeDataStart = 131072;

        // A 65536-byte header with 512-byte sectors, the pairing the first test does not cover.
        VolumeHeader created (65536);
        Bytes image (65536);
        created.Create (View (image), options);

        VolumeHeader opened (65536);
        EXPECT_TRUE (opened.Decrypt (View (image), *applied, StribogOnly(), EncryptionAlgorithm::GetAvailableAlgorithms(),
            EncryptionMode::GetAvailableModes()));
    }

    // A header read and written anew keeps its geometry, flags and key area,
    // with both times cleared and the current version.
    TEST_F (VolumeHeaderTest, ReEncryptionKeepsTheHeaderButItsTimesAndVersion)
    {
        HeaderFields fields;
        // A 256-byte data key fills the whole key area, so re-encryption must carry every key byte
        // over.
        fields.DataKey = Random.Bytes (256);
        // Version 3 and minimum version 0x0500 show that EncryptNew rewrites the version but keeps
        // the minimum program version.
        fields.Version = 3;
        fields.MinProgramVersion = 0x0500;
        fields.VolumeCreationTime = 1234567;
        fields.HeaderCreationTime = 7654321;
        fields.VolumeDataSize = fields.EncryptedAreaLength = 10 << 20;
        fields.EncryptedAreaStart = 512;
        fields.Flags = 0x80000001;
        const Bytes image = HeaderImage::Build (fields, 512, Password, Pkcs5HmacStribog(), GOST(), Salt);

        VolumeHeader header (512);
        ASSERT_TRUE (DecryptWith (header, image, Password));
        // Kept so EncryptNew can be shown to leave the data-area algorithm object in place.
        const SharedPtr<EncryptionAlgorithm> dataAlgorithm = header.GetEncryptionAlgorithm();

        const Bytes newSalt = Random.Bytes (64);
        const SharedPtr<Pkcs5Kdf> whirlpool (new Pkcs5HmacWhirlpool());
        const Bytes newKey = HeaderImage::HeaderKey (*whirlpool, "new password", newSalt);
        Bytes reEncrypted (512);
        // Only the salt, header key and KDF change; the header's fields come from the decrypted
        // header.
        header.EncryptNew (View (reEncrypted), View (newSalt), View (newKey), whirlpool);
        EXPECT_EQ (whirlpool.get(), header.GetPkcs5Kdf().get());
        EXPECT_EQ (dataAlgorithm.get(), header.GetEncryptionAlgorithm().get());

        // The expected image differs from the original only in version 0x1300 and the two cleared
        // times.
        HeaderFields expected = fields;
        expected.Version = 0x1300;
        expected.VolumeCreationTime = expected.HeaderCreationTime = 0;
        EXPECT_EQ (ToHex (HeaderImage::Seal (newSalt, HeaderImage::PlainPart (expected, 448), GOST(), newKey)), ToHex (reEncrypted));

        VolumeHeader reopened (512);
        // The old password no longer opens the re-encrypted image.
        EXPECT_FALSE (DecryptWith (reopened, reEncrypted, Password));
        ASSERT_TRUE (DecryptWith (reopened, reEncrypted, "new password"));
        EXPECT_EQ (0x80000001u, reopened.GetFlags());
        EXPECT_EQ (0x0500, reopened.GetMinRequiredProgramVersion());
    }

    TEST_F (VolumeHeaderTest, MalformedArgumentsAreRefused)
    {
        // Any 64-byte key serves here, since these calls either throw or are not decrypted.
        const Bytes headerKey (64, 1);
        VolumeHeaderCreationOptions options = CreationOptions (SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()),
            SharedPtr<Pkcs5Kdf> (new Pkcs5HmacStribog()), headerKey, 512);
        options.VolumeDataSize = 1 << 20;

        VolumeHeader header (512);
        Bytes image (512);

        // Each case copies valid options and changes one thing, so the exception can come only
        // from that change.
        VolumeHeaderCreationOptions shortKey = options;
        shortKey.DataKey = ConstBufferPtr (DataKey.data(), 63);
        EXPECT_THROW_AT (header.Create (View (image), shortKey), ParameterIncorrect, "Varnholde::VolumeHeader::Create");
        VolumeHeaderCreationOptions shortSalt = options;
        shortSalt.Salt = ConstBufferPtr (Salt.data(), 32);
        EXPECT_THROW_AT (header.Create (View (image), shortSalt), ParameterIncorrect, "Varnholde::VolumeHeader::Create");
        // 0, 256, 1000 and 8192 are all refused by Create, matching IsValidSectorSize.
        for (uint32 sectorSize : { 0u, 256u, 1000u, 8192u })
        {
            VolumeHeaderCreationOptions badSector = options;
            badSector.SectorSize = sectorSize;
            EXPECT_THROW_AT (header.Create (View (image), badSector), ParameterIncorrect, "Varnholde::VolumeHeader::Create");
        }

        // A valid Create first, so the following calls reach their own argument checks and not the
        // missing-sector-size check.
        header.Create (View (image), options);
        // 513 bytes differs from the 512-byte header size.
        Bytes wrongSize (513);
        EXPECT_THROW_AT (header.EncryptNew (View (wrongSize), View (Salt), View (headerKey), SharedPtr<Pkcs5Kdf>()),
            ParameterIncorrect, "Varnholde::VolumeHeader::EncryptNew");
        EXPECT_THROW_AT (header.EncryptNew (View (image), ConstBufferPtr (Salt.data(), 63), View (headerKey), SharedPtr<Pkcs5Kdf>()),
            ParameterIncorrect, "Varnholde::VolumeHeader::EncryptNew");
        // 447 bytes is one short of the 448-byte plain part.
        EXPECT_THROW_AT (header.Serialize (BufferPtr (image.data(), 447)), ParameterIncorrect, "Varnholde::VolumeHeader::Serialize");

        SharedPtr<EncryptionAlgorithm> algorithm (new GOST());
        SharedPtr<EncryptionMode> mode (new EncryptionModeXTS());
        // 449 bytes is refused too, so Deserialize takes exactly the 448-byte plain part.
        EXPECT_THROW_AT (header.Deserialize (ConstBufferPtr (image.data(), 449), algorithm, mode), ParameterIncorrect,
            "Varnholde::VolumeHeader::Deserialize");

        // A header that never got a sector size cannot be written.
        VolumeHeader empty (512);
        // Serialize refuses even a correctly sized buffer until a sector size has been set.
        EXPECT_THROW_AT (empty.Serialize (BufferPtr (image.data(), 448)), ParameterIncorrect, "Varnholde::VolumeHeader::Serialize");
    }

    TEST_F (VolumeHeaderTest, SizesAndConstants)
    {
        EXPECT_EQ (64u, VolumeHeader::GetLargestSerializedKeySize());

        VolumeHeader header (65536);
        EXPECT_EQ (65536u, header.GetHeaderSize());
        // SetSize changes the header size reported afterwards.
        header.SetSize (512);
        EXPECT_EQ (512u, header.GetHeaderSize());

        // The table is consistent with multiples of 512 from 512 through 4096 being valid: 1536
        // passes, while 2000, 4097 and 4608 fail.
        const struct { uint32 SectorSize; bool Valid; } sectorSizes[] = {
            { 0, false }, { 511, false }, { 512, true }, { 1024, true }, { 1536, true }, { 2000, false }, { 4096, true }, { 4097, false }, { 4608, false },
        };
        for (const auto& row : sectorSizes)
            EXPECT_EQ (row.Valid, VolumeHeader::IsValidSectorSize (row.SectorSize)) << row.SectorSize;
    }
}
