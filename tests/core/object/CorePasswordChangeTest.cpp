/*
 * Tests a core's password change on a test volume: the change by open volume and by path, a header
 * re-encrypted into a buffer, and random keys for an algorithm and its mode. Calls that position,
 * write and flush the host file pass through the wrapped File functions into the shared Seam.
 * Watch clears Seam and points it at one host path, and TearDown clears it again. Tests compare
 * Seam's record with the sequence AddHeaderRewrites builds, then ExpectOnlyTheHeadersChanged
 * compares the host byte by byte with a snapshot taken before and opens it through each header.
 * SetUp starts the random generator and TearDown stops it.
 */
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "core/system/RandomNumberGenerator.h"
#include "platform/File.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "tests/core/object/TableCore.h"
#include "tests/core/object/TestVolume.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"
#include "volume/EncryptionModeXTS.h"
#include "volume/VolumeExceptions.h"

// What reaches a volume host is seen through a seam in File (this binary is
// linked with --wrap for File::SeekAt, SeekEnd, Write and Flush): every
// positioning, write and flush on the file a test names is recorded in order.
namespace Varnholde
{
    namespace
    {
        // One recorded host call. The equality below compares both fields, so whole vectors of
        // accesses can be checked with EXPECT_EQ.
        struct HostAccess
        {
            enum Kind { SeekFromStart, SeekFromEnd, Write, Flush } What;
            int64 Value;    // offset of a seek, size of a write

            bool operator== (const HostAccess& other) const { return What == other.What && Value == other.Value; }
        };

        // Lets gtest print accesses when two vectors differ. names is indexed by Kind, so its
        // order must follow the enum.
        std::ostream& operator<< (std::ostream& stream, const HostAccess& access)
        {
            static const char* const names[] = { "seek", "seek from end", "write", "flush" };
            return stream << names[access.What] << " " << access.Value;
        }

        // Records only calls on the one file at HostPath. The wrapped functions are free functions
        // with no test at hand, so they reach the record through the single global Seam.
        struct HostAccessSeam
        {
            std::wstring HostPath;
            std::vector<HostAccess> Accesses;

            void Record (const File& file, HostAccess::Kind what, int64 value)
            {
                // An empty HostPath records nothing, so calls made while the volume is created, or
                // outside any Watch, stay out of the record.
                if (!HostPath.empty() && std::wstring (file.GetPath()) == HostPath)
                    Accesses.push_back (HostAccess { what, value });
            }
        };

        HostAccessSeam Seam;
    }

    // The asm labels bind these declarations to the linker's __real_ symbols, which reach File's
    // own members. The first parameter takes the place of the member's object.
    void RealFileSeekAt (const File* file, uint64 position) asm ("__real__ZNK9Varnholde4File6SeekAtEm");
    void RealFileSeekEnd (const File* file, int offset) asm ("__real__ZNK9Varnholde4File7SeekEndEi");
    void RealFileWrite (const File* file, const ConstBufferPtr& buffer) asm ("__real__ZNK9Varnholde4File5WriteERKNS_14ConstBufferPtrE");
    void RealFileFlush (const File* file) asm ("__real__ZNK9Varnholde4File5FlushEv");
    // Under --wrap every call to these File members lands here instead.
    void WrappedFileSeekAt (const File* file, uint64 position) asm ("__wrap__ZNK9Varnholde4File6SeekAtEm");
    void WrappedFileSeekEnd (const File* file, int offset) asm ("__wrap__ZNK9Varnholde4File7SeekEndEi");
    void WrappedFileWrite (const File* file, const ConstBufferPtr& buffer) asm ("__wrap__ZNK9Varnholde4File5WriteERKNS_14ConstBufferPtrE");
    void WrappedFileFlush (const File* file) asm ("__wrap__ZNK9Varnholde4File5FlushEv");

    // The call is recorded before it is forwarded, so the record follows the order of calls and
    // keeps an entry even if the real call throws.
    void WrappedFileSeekAt (const File* file, uint64 position)
    {
        // Value is signed so it can also hold the negative offsets of SeekEnd; host offsets fit
        // easily.
        Seam.Record (*file, HostAccess::SeekFromStart, static_cast<int64> (position));
        RealFileSeekAt (file, position);
    }

    void WrappedFileSeekEnd (const File* file, int offset)
    {
        Seam.Record (*file, HostAccess::SeekFromEnd, offset);
        RealFileSeekEnd (file, offset);
    }

    void WrappedFileWrite (const File* file, const ConstBufferPtr& buffer)
    {
        // Only the size of a write is kept, not its bytes; byte contents are checked by comparing
        // the host afterwards.
        Seam.Record (*file, HostAccess::Write, static_cast<int64> (buffer.Size()));
        RealFileWrite (file, buffer);
    }

    void WrappedFileFlush (const File* file)
    {
        Seam.Record (*file, HostAccess::Flush, 0);
        RealFileFlush (file);
    }

    namespace
    {
        // 1 << 20 is 1048576 bytes, which keeps a 256-pass rewrite and a byte-by-byte host
        // comparison quick.
        const uint64 ChangedHostSize = 1 << 20;
        const std::string OldPassword = "old password";
        const std::string NewPassword = "new password";

        // The header areas a password change rewrites: the primary header
        // and its backup; the hidden volume's header areas and the data stay.
        bool IsInRewrittenHeader (const TestVolume& volume, uint64 offset)
        {
            // A FirstGeneration volume has only a primary header, in its first 512 bytes.
            if (volume.Layout == TestVolume::FirstGeneration)
                return offset < 512;
            // For a 1048576-byte host this covers [0, 65536) and the backup area [917504, 983040).
            // The last 65536 bytes also belong to a header area that the change leaves alone.
            return offset < 65536 || (offset >= volume.HostSize - 131072 && offset < volume.HostSize - 65536);
        }

        // Each pass positions, writes a whole header and flushes it.
        void AddHeaderRewrites (std::vector<HostAccess>& accesses, HostAccess::Kind seek, int64 offset, int64 headerSize)
        {
            // 256 passes of three accesses each give 768 entries per header area.
            for (int pass = 0; pass < 256; ++pass)
            {
                accesses.push_back (HostAccess { seek, offset });
                accesses.push_back (HostAccess { HostAccess::Write, headerSize });
                accesses.push_back (HostAccess { HostAccess::Flush, 0 });
            }
        }
    }

    class CorePasswordChangeTest : public ::testing::Test
    {
    protected:
        // A fixed seed makes every run draw the same keys and data. HostPath uses Directory, which
        // works because Directory is declared, and so constructed, before it.
        CorePasswordChangeTest () : Random (0x434841504b44), HostPath (Directory / "volume.img") { }

        void SetUp () override
        {
            // Volume creation and key randomization draw from this generator. The last test shows
            // randomization throws NotInitialized once it is stopped.
            RandomNumberGenerator::Start();
        }

        void TearDown () override
        {
            // Clearing the seam leaves its HostPath empty, so a following test records nothing
            // until it calls Watch.
            Seam = HostAccessSeam();
            RandomNumberGenerator::Stop();
        }

        // Earlier records are dropped. Any positioning after this point counts, including what
        // opening a volume does, so tests call Watch after opening unless they filter those
        // accesses out.
        void Watch (const std::string& path)
        {
            Seam = HostAccessSeam();
            Seam.HostPath = FilesystemPath (path);
        }

        // Each call overwrites the same file with 300 new random bytes. A second call therefore
        // changes the key that an earlier list refers to.
        SharedPtr<KeyfileList> Keyfiles ()
        {
            const std::string path = Directory / "keyfile";
            const Bytes content = Random.Bytes (300);
            std::ofstream (path, std::ios::binary).write (reinterpret_cast<const char*> (content.data()), static_cast<std::streamsize> (content.size()));
            SharedPtr<KeyfileList> keyfiles (new KeyfileList);
            keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (path))));
            return keyfiles;
        }

        // Everything outside the two rewritten header areas is as before,
        // and the data opens with the new password through both headers.
        void ExpectOnlyTheHeadersChanged (const TestVolume& volume, const Bytes& hostBefore, uint64 dataOffset, const Bytes& plaintext,
            const std::string& password, SharedPtr<KeyfileList> keyfiles, const std::wstring& kdfName)
        {
            const Bytes hostAfter = volume.ReadHost();
            ASSERT_EQ (hostBefore.size(), hostAfter.size());
            size_t changedOutside = 0;
            size_t changedInside = 0;
            // Every host byte is compared, and each difference is counted inside or outside the
            // rewritten header areas.
            for (uint64 offset = 0; offset < hostBefore.size(); ++offset)
            {
                if (hostBefore[offset] != hostAfter[offset])
                    ++(IsInRewrittenHeader (volume, offset) ? changedInside : changedOutside);
            }
            EXPECT_EQ (0u, changedOutside);
            // 512 bytes for a first-generation primary header, or two 65536-byte areas, primary
            // and backup.
            const size_t headerBytes = volume.Layout == TestVolume::FirstGeneration ? 512 : 2 * 65536;
            // A header re-encrypted under a fresh salt differs in almost every byte, but some
            // bytes match by chance. So more than 90% must differ, e.g. over 117964 of 131072
            // bytes.
            EXPECT_GT (changedInside, headerBytes * 9 / 10);

            const bool hasBackup = volume.Layout == TestVolume::SecondGeneration;
            // The backup header is checked only on SecondGeneration volumes; a first-generation
            // volume runs the loop once.
            for (bool backup : hasBackup ? std::vector<bool> { false, true } : std::vector<bool> { false })
            {
                SCOPED_TRACE (backup ? "backup header" : "primary header");
                // The old password without keyfiles must now fail through each header, not only
                // the primary.
                EXPECT_THROW (volume.Open (OldPassword, SharedPtr<KeyfileList>(), backup), PasswordIncorrect);

                const SharedPtr<Volume> opened = volume.Open (password, keyfiles, backup);
                EXPECT_EQ (kdfName, opened->GetHeader()->GetPkcs5Kdf()->GetName());
                // The master data key must survive the change; its first 64 bytes are compared
                // with the key the volume was created with.
                EXPECT_EQ (ToHex (volume.DataKey), ToHex (opened->GetHeader()->GetDataAreaKey().GetData(), 64));
                Bytes data (plaintext.size());
                // Data written before the change must decrypt unchanged at dataOffset under the
                // new header.
                opened->ReadSectors (BufferPtr (data.data(), data.size()), dataOffset);
                EXPECT_EQ (ToHex (plaintext), ToHex (data));
            }
        }

        TemporaryDirectory Directory;
        SeededRandom Random;
        const std::string HostPath;
        TableCore Core;
    };

    // Each header area is overwritten 256 times, the primary one first,
    // each write flushed; a keyfile without a password is enough.
    TEST_F (CorePasswordChangeTest, EveryHeaderAreaIsOverwrittenTwoHundredFiftySixTimes)
    {
        // Created with the default layout, which has a backup header, as the expected rewrites of
        // both areas show.
        const TestVolume volume (HostPath, ChangedHostSize, OldPassword, Pkcs5HmacWhirlpool(), Random);
        const Bytes plaintext = Random.Bytes (8192);
        volume.WriteData (0, plaintext);
        const Bytes hostBefore = volume.ReadHost();
        const SharedPtr<KeyfileList> keyfiles = Keyfiles();

        {
            // The block ends the opened volume's life before the host is read again below.
            const SharedPtr<Volume> opened = volume.Open (OldPassword);
            // Watch comes after Open, so Open's own positioning stays out of the record.
            Watch (HostPath);
            // The new password is empty, and the keyfile list alone carries the new key material.
            Core.ChangePassword (opened, SharedPtr<VolumePassword> (new VolumePassword()), keyfiles);
        }

        std::vector<HostAccess> expected;
        // The primary area is rewritten first at offset 0, then the backup 131072 bytes before the
        // end, 65536 bytes each.
        AddHeaderRewrites (expected, HostAccess::SeekFromStart, 0, 65536);
        AddHeaderRewrites (expected, HostAccess::SeekFromEnd, -131072, 65536);
        EXPECT_EQ (expected, Seam.Accesses);

        // The expected password is "" because only the keyfile was given.
        ExpectOnlyTheHeadersChanged (volume, hostBefore, 0, plaintext, "", keyfiles, L"HMAC-Whirlpool");
    }

    TEST_F (CorePasswordChangeTest, NothingIsWrittenWithoutANewPasswordOrKeyfile)
    {
        const TestVolume volume (HostPath, ChangedHostSize, OldPassword, Pkcs5HmacWhirlpool(), Random);
        const Bytes hostBefore = volume.ReadHost();
        const SharedPtr<VolumePassword> none;
        const SharedPtr<VolumePassword> empty (new VolumePassword());
        const SharedPtr<KeyfileList> noList;
        const SharedPtr<KeyfileList> emptyList (new KeyfileList);

        // Every combination of a null or empty new password with a null or empty keyfile list must
        // be refused.
        const struct { SharedPtr<VolumePassword> Password; SharedPtr<KeyfileList> Keyfiles; } rows[] = {
            { none, noList }, { empty, noList }, { none, emptyList }, { empty, emptyList },
        };
        for (const auto& row : rows)
        {
            {
                // Let go of before the next opening: an open volume holds its host.
                const SharedPtr<Volume> opened = volume.Open (OldPassword);
                Watch (HostPath);
                EXPECT_THROW_AT (Core.ChangePassword (opened, row.Password, row.Keyfiles), PasswordEmpty, "Varnholde::CoreBase::ChangePassword");
                // The refusal comes before the host is positioned or written.
                EXPECT_TRUE (Seam.Accesses.empty());
            }

            const SharedPtr<VolumePath> path (new VolumePath (volume.GetVolumePath()));
            // The path overload must refuse the same inputs in the same place.
            EXPECT_THROW_AT (Core.ChangePassword (path, false, PasswordOf (OldPassword), noList, row.Password, row.Keyfiles),
                PasswordEmpty, "Varnholde::CoreBase::ChangePassword");
        }

        // The volume must open with the old password first.
        const SharedPtr<VolumePath> path (new VolumePath (volume.GetVolumePath()));
        // A wrong current password is refused even when the new password is valid.
        EXPECT_THROW (Core.ChangePassword (path, false, PasswordOf (NewPassword), noList, PasswordOf (NewPassword), noList), PasswordIncorrect);

        // None of the refused changes may leave a trace on the host.
        EXPECT_EQ (ToHex (hostBefore), ToHex (volume.ReadHost()));
    }

    // A copy of the header under a fresh salt, for a header backup; the
    // volume itself is not written.
    TEST_F (CorePasswordChangeTest, AReEncryptedHeaderCopyOpensWithTheSamePasswordAndKey)
    {
        const TestVolume volume (HostPath, ChangedHostSize, OldPassword, Pkcs5HmacWhirlpool(), Random);
        const Bytes hostBefore = volume.ReadHost();
        const SharedPtr<Volume> opened = volume.Open (OldPassword);
        const SharedPtr<KeyfileList> keyfiles = Keyfiles();

        // Two 65536-byte buffers are filled from the same header and password.
        Bytes copies[2] = { Bytes (65536), Bytes (65536) };
        for (Bytes& copy : copies)
            Core.ReEncryptVolumeHeaderWithNewSalt (BufferPtr (copy.data(), copy.size()), opened->GetHeader(), PasswordOf (NewPassword), keyfiles);
        // The first 64 bytes differ between the two copies, so each call draws new random data.
        EXPECT_NE (ToHex (copies[0].data(), 64), ToHex (copies[1].data(), 64));

        for (const Bytes& copy : copies)
        {
            VolumeHeader header (65536);
            const ConstBufferPtr encrypted (copy.data(), copy.size());
            const Pkcs5KdfList kdfs = Pkcs5Kdf::GetAvailableAlgorithms();
            // The password alone must not decrypt the copy; the keyfile is part of its key.
            EXPECT_FALSE (header.Decrypt (encrypted, *PasswordOf (NewPassword), kdfs, EncryptionAlgorithm::GetAvailableAlgorithms(),
                EncryptionMode::GetAvailableModes()));
            ASSERT_TRUE (header.Decrypt (encrypted, *Keyfile::ApplyListToPassword (keyfiles, PasswordOf (NewPassword)), kdfs,
                EncryptionAlgorithm::GetAvailableAlgorithms(), EncryptionMode::GetAvailableModes()));
            EXPECT_EQ (L"HMAC-Whirlpool", header.GetPkcs5Kdf()->GetName());
            EXPECT_EQ (ToHex (volume.DataKey), ToHex (header.GetDataAreaKey().GetData(), 64));
            // Apart from the key, the data size is also carried into the copy.
            EXPECT_EQ (volume.GetDataSize(), header.GetVolumeDataSize());
        }

        EXPECT_EQ (ToHex (hostBefore), ToHex (volume.ReadHost()));
    }

    TEST_F (CorePasswordChangeTest, RandomizedKeysAreSetForTheAlgorithmAndItsMode)
    {
        // Two independently randomized algorithm objects encrypt the same zero sector.
        const Bytes zeros (512, 0);
        std::vector<std::string> ciphertexts;
        for (int i = 0; i < 2; ++i)
        {
            const SharedPtr<EncryptionAlgorithm> algorithm (new GRASSHOPPER());
            algorithm->SetMode (SharedPtr<EncryptionMode> (new EncryptionModeXTS()));
            Core.RandomizeEncryptionAlgorithmKey (algorithm);

            Bytes data (zeros);
            algorithm->EncryptSectors (data.data(), 0, 1, 512);
            ciphertexts.push_back (ToHex (data));
        }
        // Different ciphertexts show each call set new keys; a ciphertext other than zeros shows
        // the mode's keys were set too.
        EXPECT_NE (ciphertexts[0], ciphertexts[1]);
        EXPECT_NE (ToHex (zeros), ciphertexts[0]);

        RandomNumberGenerator::Stop();
        const SharedPtr<EncryptionAlgorithm> algorithm (new GOST());
        algorithm->SetMode (SharedPtr<EncryptionMode> (new EncryptionModeXTS()));
        // Without a running generator, key randomization throws NotInitialized.
        EXPECT_THROW (Core.RandomizeEncryptionAlgorithmKey (algorithm), NotInitialized);
    }

    // One change under each key derivation, through the path, on a volume
    // whose layout has no backup header: only the primary header is
    // rewritten, 256 times. The header keeps the master key and takes the
    // new password and derivation.
    class CorePasswordChangeKdfTest : public CorePasswordChangeTest, public ::testing::WithParamInterface<int>
    {
    protected:
        // Picks the GetParam()-th algorithm in list order, so each parameter must stay below the
        // list's size.
        SharedPtr<Pkcs5Kdf> NewKdf () const
        {
            Pkcs5KdfList kdfs = Pkcs5Kdf::GetAvailableAlgorithms();
            auto kdf = kdfs.begin();
            std::advance (kdf, GetParam());
            return *kdf;
        }
    };

    TEST_P (CorePasswordChangeKdfTest, OnlyTheNewPasswordOpensAndTheDataStays)
    {
        const SharedPtr<Pkcs5Kdf> kdf = NewKdf();
        // Starts from Stribog on a FirstGeneration volume; its data lies past the first 64 KiB.
        const TestVolume volume (HostPath, ChangedHostSize, OldPassword, Pkcs5HmacStribog(), Random, TestVolume::FirstGeneration);
        const Bytes plaintext = Random.Bytes (4096);
        volume.WriteData (65536, plaintext);
        const Bytes hostBefore = volume.ReadHost();

        const SharedPtr<VolumePath> path (new VolumePath (volume.GetVolumePath()));
        Watch (HostPath);
        // Watch came before this, so the positioning done while opening the volume by path is
        // recorded too.
        Core.ChangePassword (path, false, PasswordOf (OldPassword), SharedPtr<KeyfileList>(), PasswordOf (NewPassword), SharedPtr<KeyfileList>(), kdf);

        // Opening the volume reads it first; the rewrites follow.
        const auto firstWrite = std::find_if (Seam.Accesses.begin(), Seam.Accesses.end(),
            [] (const HostAccess& access) { return access.What == HostAccess::Write; });
        ASSERT_NE (Seam.Accesses.end(), firstWrite);
        std::vector<HostAccess> expected;
        AddHeaderRewrites (expected, HostAccess::SeekFromStart, 0, 512);
        // firstWrite - 1 is the seek just before the first write. Everything from that seek to the
        // end must be the 256 rewrites of the 512-byte primary header and nothing more.
        EXPECT_EQ (expected, std::vector<HostAccess> (firstWrite - 1, Seam.Accesses.end()));

        ExpectOnlyTheHeadersChanged (volume, hostBefore, 65536, plaintext, NewPassword, SharedPtr<KeyfileList>(), kdf->GetName());
    }

    // Parameters 0 to 2 select the first three derivations in the available list. The name
    // function only labels the tests.
    INSTANTIATE_TEST_SUITE_P (EachKdf, CorePasswordChangeKdfTest, ::testing::Values (0, 1, 2),
        [] (const ::testing::TestParamInfo<int>& kdf) { return std::string (kdf.param == 0 ? "Stribog" : kdf.param == 1 ? "GostHash" : "Whirlpool"); });
}
