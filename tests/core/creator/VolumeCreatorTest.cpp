/*
 * Drives VolumeCreator end to end on files in a temporary directory, then reopens the results
 * through helpers that open volumes and read raw host bytes. The tests cover a normal volume's
 * layout for each parameterised algorithm pair, quick creation into new and existing files, FAT
 * formatting checked with external tools, and hidden volumes in a filled outer volume and in the
 * smallest host. They also cover requests that must be refused without touching the host. The
 * random number generator and the FAT tools are set up once for the whole suite, and each test
 * gets a fresh fixture with its own directory.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreLinux.h"
#include "core/creator/FatFormatter.h"
#include "core/system/RandomNumberGenerator.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "tests/core/creator/CreatedVolume.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/volume/VolumeOpening.h"
#include "volume/VolumeLayout.h"

namespace Varnholde
{
    namespace
    {
        class VolumeCreatorTest : public ::testing::Test
        {
        protected:
            // Runs once before the first test of the suite, so every creation in the suite finds
            // the generator started; TearDownTestSuite stops it after the last test.
            static void SetUpTestSuite ()
            {
                RandomNumberGenerator::Start();
                PrepareFatTools();
            }
            static void TearDownTestSuite () { RandomNumberGenerator::Stop(); }

            // Every file a test makes lives under the fixture's own directory.
            std::string Path (const std::string& name) const { return Directory / name; }

            // A file of random bytes standing in for an outer volume or another file.
            std::string RandomFile (const std::string& name, uint64 size, SeededRandom& random) const
            {
                // The whole file is built in memory, so size must fit in size_t.
                WriteWholeFile (Path (name), random.Bytes (static_cast<size_t> (size)));
                return Path (name);
            }

            CoreLinux LinuxCore;
            TemporaryDirectory Directory;
            const std::string Password = "creator password";
        };

        // The algorithm and the KDF are factories rather than instances, so each test run gets
        // fresh objects; captureless lambdas convert to these function pointers.
        struct AlgorithmCase
        {
            const char* Name;
            SharedPtr<EncryptionAlgorithm> (*Algorithm) ();
            SharedPtr<Pkcs5Kdf> (*Kdf) ();
        };

        const AlgorithmCase AlgorithmCases[] = {
            { "GostStribog", [] { return SharedPtr<EncryptionAlgorithm> (new GOST); }, [] { return SharedPtr<Pkcs5Kdf> (new Pkcs5HmacStribog); } },
            { "GrasshopperWhirlpool", [] { return SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER); }, [] { return SharedPtr<Pkcs5Kdf> (new Pkcs5HmacWhirlpool); } },
        };

        // Lets gtest print a case by its name instead of dumping the struct's bytes.
        void PrintTo (const AlgorithmCase& algorithmCase, std::ostream* stream) { *stream << algorithmCase.Name; }

        class VolumeCreatorAlgorithmTest : public VolumeCreatorTest, public ::testing::WithParamInterface<AlgorithmCase> { };
    }

    // Every area of a normal volume where the stored format puts it, the
    // file exactly as long as asked, and the random areas random.
    TEST_P (VolumeCreatorAlgorithmTest, NormalFileVolumeIsLaidOutInFull)
    {
        const uint64 size = 3 * MiB;
        const std::string path = Path ("volume.img");
        SharedPtr<VolumeCreationOptions> options = CreationOptions (path, VolumeType::Normal, size, Password);
        options->EncryptionAlgorithm = GetParam().Algorithm();
        options->VolumeHeaderKdf = GetParam().Kdf();

        VolumeCreator creator (LinuxCore);
        std::vector<uint64> progress;
        // The progress values reported during creation are collected, and the last one must equal
        // the full size.
        RunCreation (creator, options, &progress);

        EXPECT_EQ (512u, options->SectorSize);
        EXPECT_EQ (size, progress.back());
        EXPECT_EQ (size, FileLength (path));

        SharedPtr<Volume> primary = OpenCreatedVolume (path, Password);
        // The last argument selects the backup header near the end of the file.
        SharedPtr<Volume> backup = OpenCreatedVolume (path, Password, VolumeType::Unknown, true);
        for (const SharedPtr<Volume>& volume : { primary, backup })
        {
            EXPECT_EQ (typeid (VolumeLayoutV2Normal).name(), LayoutName (*volume));
            // Two header areas at the front (the primary header and the hidden volume's header
            // area) and two at the back leave size minus 4 header areas for data.
            EXPECT_EQ (2 * HeaderAreaSize, volume->GetDataOffset());
            EXPECT_EQ (size - 4 * HeaderAreaSize, volume->GetSize());
            EXPECT_EQ (512u, volume->GetSectorSize());
            EXPECT_TRUE (volume->GetEncryptionAlgorithm()->GetName() == options->EncryptionAlgorithm->GetName());
            EXPECT_EQ (typeid (*options->VolumeHeaderKdf).name(), std::string (typeid (*volume->GetHeader()->GetPkcs5Kdf()).name()));
        }

        const ConstBufferPtr primaryKey = primary->GetHeader()->GetDataAreaKey();
        const ConstBufferPtr backupKey = backup->GetHeader()->GetDataAreaKey();
        // Both headers must hold the same first 64 bytes of data-area key, and that key must not
        // be zero.
        EXPECT_TRUE (Bytes (primaryKey.GetData(), primaryKey.GetData() + 64) == Bytes (backupKey.GetData(), backupKey.GetData() + 64)) << "the headers hold different master keys";
        EXPECT_FALSE (IsAllZero (Bytes (primaryKey.GetData(), primaryKey.GetData() + 64)));
        // Each header's first 64 bytes differ between the primary (at 0) and the backup (at size -
        // 2 header areas).
        EXPECT_FALSE (ReadHost (path, 0, 64) == ReadHost (path, size - 2 * HeaderAreaSize, 64)) << "both headers have the same salt";

        const std::vector<Bytes> randomAreas = {
            ReadHost (path, HeaderAreaSize, HeaderAreaSize),                       // the hidden volume's header area
            ReadHost (path, 2 * HeaderAreaSize, HeaderAreaSize),                   // the data area's first and last bytes
            ReadHost (path, size - 3 * HeaderAreaSize, HeaderAreaSize),
            ReadHost (path, size - HeaderAreaSize, HeaderAreaSize),                // behind the backup header
        };
        // Each area must be nonzero and differ from every earlier one, so no area is a copy of
        // another or left empty.
        for (size_t i = 0; i < randomAreas.size(); ++i)
        {
            EXPECT_FALSE (IsAllZero (randomAreas[i])) << "area " << i;
            for (size_t j = 0; j < i; ++j)
                EXPECT_FALSE (randomAreas[i] == randomAreas[j]) << "areas " << j << " and " << i;
        }
    }

    // Test names take the case's Name, so each instance reads as
    // NormalFileVolumeIsLaidOutInFull/GostStribog and so on.
    INSTANTIATE_TEST_SUITE_P (Algorithms, VolumeCreatorAlgorithmTest, ::testing::ValuesIn (AlgorithmCases),
        [] (const ::testing::TestParamInfo<AlgorithmCase>& algorithmCase) { return std::string (algorithmCase.param.Name); });

    // A quick volume in a container file: the file is given its full length
    // before anything is written, so the backup header lands at its end,
    // not over the headers or the data area of a file still growing.
    TEST_F (VolumeCreatorTest, QuickVolumeInFileGetsItsLengthAndBackupHeader)
    {
        SeededRandom random (0x9c1c);
        const uint64 size = 3 * MiB;
        // No file, a file half the asked size that must be grown, and a file twice the size that
        // must end up exactly size long.
        for (const uint64 existing : { uint64 (0), size / 2, 2 * size })
        {
            SCOPED_TRACE (testing::Message() << "existing file of " << existing << " bytes");
            const std::string path = existing == 0 ? Path ("new.img") : RandomFile ("existing.img", existing, random);
            SharedPtr<VolumeCreationOptions> options = CreationOptions (path, VolumeType::Normal, size, Password, CreatedFilesystemType::None, true);
            // Set only for an existing file; without it creation stops with EEXIST, as
            // ExistingFileIsReplacedOnlyWhenAsked shows.
            options->ReplaceExistingFile = existing != 0;
            RunCreation (LinuxCore, options);

            EXPECT_EQ (size, FileLength (path));
            EXPECT_EQ (size - 4 * HeaderAreaSize, OpenCreatedVolume (path, Password)->GetSize());
            EXPECT_EQ (size - 4 * HeaderAreaSize, OpenCreatedVolume (path, Password, VolumeType::Unknown, true)->GetSize());
            // The backup header area at the end is written even though the data between the header
            // areas stays all zero.
            EXPECT_FALSE (IsAllZero (ReadHost (path, size - HeaderAreaSize, HeaderAreaSize)));
            EXPECT_TRUE (IsAllZero (ReadHost (path, 2 * HeaderAreaSize, static_cast<size_t> (size - 4 * HeaderAreaSize))))
                << "the data area was written";
        }
    }

    // FAT laid over the data area, with and without the random fill: the
    // tools find it clean and use it through the volume's encryption. Quick
    // writes the metadata alone.
    TEST_F (VolumeCreatorTest, FatVolumeIsCleanAndUsable)
    {
        SeededRandom random (0xfa7);
        SCOPED_TRACE (random.Description());
        const uint64 size = 4 * MiB;
        const uint64 dataSize = size - 4 * HeaderAreaSize;
        const FatFormatter::Parameters fat = FatFormatter::ComputeParameters (dataSize, 0, 512);
        // The same sum as FatImage::SectorCount: the reserved area, both FATs and the root
        // directory region, in 512-byte sectors.
        const size_t metadataSize = (fat.ReservedSectors + 2 * fat.SectorsPerFat + fat.RootDirectorySectors) * 512;

        for (const bool quick : { false, true })
        {
            SCOPED_TRACE (quick ? "quick" : "filled");
            const std::string path = Path (quick ? "quick.img" : "filled.img");
            RunCreation (LinuxCore, CreationOptions (path, VolumeType::Normal, size, Password, CreatedFilesystemType::FAT, quick));

            const Bytes metadata = ReadHost (path, 2 * HeaderAreaSize, metadataSize);
            const Bytes rest = ReadHost (path, 2 * HeaderAreaSize + metadataSize, static_cast<size_t> (dataSize - metadataSize));
            EXPECT_FALSE (IsAllZero (metadata));
            // Raw host bytes: a quick volume leaves the area behind the metadata zero, while the
            // filled one must not.
            EXPECT_EQ (quick, IsAllZero (rest));

            ExpectFatRoundTrip (path, Password, Directory.GetPath(), random);
        }
    }

    // The outer volume is made and filled with files as a user would; the
    // hidden volume takes exactly the room the outer FAT leaves behind its
    // last cluster in use, and every outer file stays as it was.
    TEST_F (VolumeCreatorTest, HiddenVolumeInFullOuterVolumeKeepsOuterFiles)
    {
        SeededRandom random (0x41dd);
        SCOPED_TRACE (random.Description());
        const uint64 hostSize = 8 * MiB;
        const std::string outerPath = Path ("outer.img");
        const std::string outerPassword = "outer password";
        const std::string hiddenPassword = "hidden password";
        const std::string image = Path ("outer-data.img");
        // The outer volume is not quick, so its free space is filled before the files go in.
        RunCreation (LinuxCore, CreationOptions (outerPath, VolumeType::Normal, hostSize, outerPassword, CreatedFilesystemType::FAT));

        // Files of odd sizes until about two thirds of the outer volume are used.
        std::vector<std::pair<std::string, Bytes> > files;
        {
            SharedPtr<Volume> outer = OpenCreatedVolume (outerPath, outerPassword);
            // mcopy works on a plain image of the decrypted data area, which is written back
            // through the volume after the loop.
            CopyDataAreaToImage (*outer, image);
            // With 8 MiB this stops once at least 5592405 bytes are copied, each file holding
            // between 1 byte and 600 KiB.
            for (uint64 used = 0; used < hostSize * 2 / 3; )
            {
                const std::string name = "FILE" + std::to_string (files.size()) + ".BIN";
                files.emplace_back (name, random.Bytes (static_cast<size_t> (random.Between (1, 600 * KiB))));
                used += files.back().second.size();
                WriteWholeFile (Path (name), files.back().second);
                Tool ("mcopy", { "-i", image, "--", Path (name), "::/" + name });
            }
            CopyImageToDataArea (image, *outer);
        }

        uint64 maxHiddenSize;
        {
            SharedPtr<Volume> outer = OpenCreatedVolume (outerPath, outerPassword);
            maxHiddenSize = LinuxCore.GetMaxHiddenVolumeSize (outer);
        }
        // With about two thirds used, the room left must exceed 2 MiB and stay under a third of
        // the host plus 64 KiB.
        ASSERT_GT (maxHiddenSize, 2 * MiB) << "the outer volume leaves too little room for the test";
        ASSERT_LT (maxHiddenSize, hostSize / 3 + 64 * KiB);

        // The last argument asks for a quick creation, so only the hidden FAT metadata goes over
        // the outer volume's free space.
        SharedPtr<VolumeCreationOptions> hidden = CreationOptions (outerPath, VolumeType::Hidden, maxHiddenSize, hiddenPassword,
            CreatedFilesystemType::FAT, true);
        RunCreation (LinuxCore, hidden);
        EXPECT_EQ (hostSize, FileLength (outerPath));

        SharedPtr<Volume> hiddenVolume = OpenCreatedVolume (outerPath, hiddenPassword);
        EXPECT_EQ (typeid (VolumeLayoutV2Hidden).name(), LayoutName (*hiddenVolume));
        EXPECT_EQ (VolumeLayoutV2Hidden().GetMaxDataSize (maxHiddenSize), hiddenVolume->GetSize());
        // The hidden volume ends where the outer volume's two trailing header areas begin.
        EXPECT_EQ (hostSize - 2 * HeaderAreaSize - maxHiddenSize, hiddenVolume->GetDataOffset());
        EXPECT_EQ (hiddenVolume->GetSize(), OpenCreatedVolume (outerPath, hiddenPassword, VolumeType::Hidden, true)->GetSize());
        // The handle is dropped before the round trip opens the same file again.
        hiddenVolume.Reset();
        ExpectFatRoundTrip (outerPath, hiddenPassword, Directory.GetPath(), random);

        // The outer backup header must still open after the hidden volume was written.
        EXPECT_NO_THROW (OpenCreatedVolume (outerPath, outerPassword, VolumeType::Normal, true));
        SharedPtr<Volume> outer = OpenCreatedVolume (outerPath, outerPassword, VolumeType::Normal);
        CopyDataAreaToImage (*outer, image);
        ExpectCleanFat (image);
        for (const auto& file : files)
        {
            const std::string copy = Path ("copy.bin");
            // -n keeps mcopy from asking before overwriting copy.bin, which each iteration reuses.
            Tool ("mcopy", { "-n", "-i", image, "--", "::/" + file.first, copy });
            EXPECT_TRUE (ReadWholeFile (copy) == file.second) << file.first << " changed";
        }
    }

    // The smallest host a hidden volume is made in, with the smallest
    // hidden FAT volume the user interface offers.
    TEST_F (VolumeCreatorTest, HiddenVolumeInSmallestHost)
    {
        SeededRandom random (0x55000);
        // 348160 bytes is the host size accepted here; the refusal cases use 348159 to show one
        // byte less is refused.
        const std::string path = RandomFile ("host.img", 348160, random);
        const Bytes outerHeaders = ReadHost (path, 0, HeaderAreaSize);

        RunCreation (LinuxCore, CreationOptions (path, VolumeType::Hidden, 40960, Password, CreatedFilesystemType::FAT, true));

        // The hidden layout leaves 36864 of the 40960 requested bytes for data, 4096 fewer.
        EXPECT_EQ (36864u, OpenCreatedVolume (path, Password, VolumeType::Hidden)->GetSize());
        // The random bytes standing where the outer headers would be must be left as they were.
        EXPECT_TRUE (outerHeaders == ReadHost (path, 0, HeaderAreaSize));
        ExpectFatRoundTrip (path, Password, Directory.GetPath(), random);
    }

    struct RefusedRequest
    {
        const char* Why;
        VolumeType::Enum Type;
        uint64 HostSize;        // of an existing file of random bytes
        uint64 Size;
    };

    // Refused before anything is written: the host keeps every byte, and no
    // thread was started.
    TEST_F (VolumeCreatorTest, RefusedRequestsLeaveTheHostAlone)
    {
        // Each size is just past an edge: one sector beyond the room inside the outer headers, 100
        // bytes beyond a whole sector, or a volume no larger than its header areas.
        const RefusedRequest requests[] = {
            { "no volume type", VolumeType::Unknown, 1 * MiB, 512 * KiB },
            { "a type that does not exist", static_cast<VolumeType::Enum> (3), 1 * MiB, 512 * KiB },
            { "hidden volume in too small a host", VolumeType::Hidden, 348159, 40960 },
            { "hidden volume reaching the outer volume's headers", VolumeType::Hidden, 1 * MiB, 1 * MiB - 4 * HeaderAreaSize + 512 },
            { "hidden volume larger than its host", VolumeType::Hidden, 1 * MiB, 2 * MiB },
            { "hidden volume size no multiple of the sector", VolumeType::Hidden, 1 * MiB, 40960 + 100 },
            { "hidden volume without data area", VolumeType::Hidden, 1 * MiB, 4096 },
        };

        SeededRandom random (0x0ff);
        for (const RefusedRequest& request : requests)
        {
            SCOPED_TRACE (request.Why);
            const std::string path = RandomFile ("host.img", request.HostSize, random);
            const Bytes before = ReadWholeFile (path);

            VolumeCreator creator (LinuxCore);
            // The expected function name shows the refusal came from CreateVolume itself, before
            // any creation thread ran.
            EXPECT_THROW_AT (creator.CreateVolume (CreationOptions (path, request.Type, request.Size, Password)), ParameterIncorrect,
                "Varnholde::VolumeCreator::CreateVolume");
            EXPECT_FALSE (creator.GetProgressInfo().CreationInProgress);
            EXPECT_TRUE (ReadWholeFile (path) == before) << "the host was changed";
        }
    }

    TEST_F (VolumeCreatorTest, NormalVolumeWithoutRoomOrWholeSectorsIsRefused)
    {
        // No bytes, exactly the four header areas with no data, a size 100 bytes past them, and a
        // size one byte past a whole sector.
        for (const uint64 size : { uint64 (0), 4 * HeaderAreaSize, 4 * HeaderAreaSize + 100, 1 * MiB + 1 })
        {
            SCOPED_TRACE (size);
            VolumeCreator creator (LinuxCore);
            EXPECT_THROW_AT (creator.CreateVolume (CreationOptions (Path ("volume.img"), VolumeType::Normal, size, Password)), ParameterIncorrect,
                "Varnholde::VolumeCreator::CreateVolume");
            EXPECT_FALSE (creator.GetProgressInfo().CreationInProgress);
            EXPECT_FALSE (FilesystemPath (Path ("volume.img")).IsFile()) << "a refused request left the file it made";
        }
    }

    // A new volume's file is made exclusively: an existing file is written
    // only when the request says to replace it, and a missing keyfile stops
    // the creation before the file is touched.
    TEST_F (VolumeCreatorTest, ExistingFileIsReplacedOnlyWhenAsked)
    {
        SeededRandom random (0x24);
        const std::string path = RandomFile ("existing.img", 64 * KiB, random);
        const Bytes before = ReadWholeFile (path);

        VolumeCreator creator (LinuxCore);
        // The file is opened exclusively, so the existing file gives EEXIST and the creator
        // reports that it made no host file.
        EXPECT_THROW_EXACTLY (creator.CreateVolume (CreationOptions (path, VolumeType::Normal, 1 * MiB, Password)), SystemException,
            EXPECT_EQ (EEXIST, caughtException.GetErrorCode()));
        EXPECT_FALSE (creator.HasCreatedHostFile());
        EXPECT_TRUE (ReadWholeFile (path) == before);

        SharedPtr<VolumeCreationOptions> replacing = CreationOptions (path, VolumeType::Normal, 1 * MiB, Password);
        replacing->ReplaceExistingFile = true;
        // The keyfile does not exist, so creation must fail even though replacement is allowed,
        // and the file must keep its bytes.
        replacing->Keyfiles.Reset (new KeyfileList);
        replacing->Keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (Path ("missing.key")))));
        VolumeCreator failing (LinuxCore);
        EXPECT_ANY_THROW (failing.CreateVolume (replacing));
        EXPECT_TRUE (ReadWholeFile (path) == before);

        // Without keyfiles the same options succeed and replace the file with a 1 MiB volume.
        replacing->Keyfiles.Reset();
        RunCreation (LinuxCore, replacing);
        EXPECT_EQ (1 * MiB, FileLength (path));
        EXPECT_EQ (VolumeType::Normal, OpenCreatedVolume (path, Password)->GetType());
    }

    TEST_F (VolumeCreatorTest, HiddenVolumeNeedsAnExistingHost)
    {
        VolumeCreator creator (LinuxCore);
        // A hidden volume never creates its host, so a missing host gives ENOENT and leaves no
        // file.
        EXPECT_THROW_EXACTLY (creator.CreateVolume (CreationOptions (Path ("missing.img"), VolumeType::Hidden, 40960, Password)), SystemException,
            EXPECT_EQ (ENOENT, caughtException.GetErrorCode()));
        EXPECT_FALSE (FilesystemPath (Path ("missing.img")).IsFile());
    }

    // A data area too small for FAT is found by the creation thread: the
    // failure comes from CheckResult, and no header is written, so the
    // unfinished volume never opens.
    TEST_F (VolumeCreatorTest, FatAreaTooSmallIsRecorded)
    {
        // The data area is 36864 - 512 bytes, one sector below the 0x9000-byte FAT minimum used in
        // the limits tests, so the creation thread refuses it.
        const uint64 size = 4 * HeaderAreaSize + 36864 - 512;
        const std::string path = Path ("volume.img");
        VolumeCreator creator (LinuxCore);
        EXPECT_THROW_AT (RunCreation (creator, CreationOptions (path, VolumeType::Normal, size, Password, CreatedFilesystemType::FAT)),
            ParameterIncorrect, "Varnholde::VolumeCreator::CreationThread");
        // The failure stays recorded, and CheckResult throws it again after RunCreation has
        // already thrown it.
        EXPECT_THROW_AT (creator.CheckResult(), ParameterIncorrect, "Varnholde::VolumeCreator::CreationThread");

        // Both header pairs are still zero, so the file cannot be opened as a volume.
        EXPECT_TRUE (IsAllZero (ReadHost (path, 0, 2 * HeaderAreaSize))) << "a primary header was written";
        EXPECT_TRUE (IsAllZero (ReadHost (path, size - 2 * HeaderAreaSize, 2 * HeaderAreaSize))) << "a backup header was written";
    }
}
