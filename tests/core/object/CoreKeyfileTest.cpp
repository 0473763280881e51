/*
 * Exercises CreateKeyfile and one refusal of MountVolume on TableCore, using files in a temporary
 * directory. Before each test the fixture starts the random number generator and sets the umask to
 * 022; afterwards it undoes both in reverse order. This gives keyfile creation a source of
 * randomness, and the permission check sees only the bits the core sets.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "core/options/MountOptions.h"
#include "core/system/RandomNumberGenerator.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "tests/core/object/TableCore.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        std::string ReadFile (const std::string& path)
        {
            std::ifstream file (path, std::ios::binary);
            return std::string (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>());
        }

        mode_t Permissions (const std::string& path)
        {
            struct stat status;
            // Masking with 07777 drops the file-type bits. A failed stat gives 0, so a missing
            // file fails the 0600 check instead of reading an unset struct.
            return stat (path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
        }
    }

    class CoreKeyfileTest : public ::testing::Test
    {
    protected:
        void SetUp () override
        {
            RandomNumberGenerator::Start();
            // Under 022, a file created with default permissions would be 0644, so a 0600 result
            // must come from the core itself.
            PreviousUmask = umask (022);
        }

        void TearDown () override
        {
            // Restored before the generator stops, the reverse of SetUp.
            umask (PreviousUmask);
            RandomNumberGenerator::Stop();
        }

        mode_t PreviousUmask;
        TemporaryDirectory Directory;
        TableCore Core;
    };

    TEST_F (CoreKeyfileTest, ANewKeyfileHoldsSixtyFourRandomBytesForItsOwnerOnly)
    {
        const std::string first = Directory / "first";
        const std::string second = Directory / "second";
        Core.CreateKeyfile (FilePath (first));
        Core.CreateKeyfile (FilePath (second));

        EXPECT_EQ (64u, ReadFile (first).size());
        // Two keyfiles that differ, and one that is not all zeros, show that the bytes are drawn
        // anew for each keyfile.
        EXPECT_NE (ReadFile (first), ReadFile (second));
        EXPECT_NE (std::string (64, '\0'), ReadFile (first));
        EXPECT_EQ (0600u, Permissions (first));
    }

    // Whatever the old file held, exactly the 64 new bytes remain.
    TEST_F (CoreKeyfileTest, AnExistingFileIsReplacedWhole)
    {
        const std::string path = Directory / "keyfile";
        const std::string old (4096, 'x');
        // 4096 bytes, so a 64-byte result shows the file was truncated rather than overwritten in
        // place.
        std::ofstream (path, std::ios::binary) << old;

        Core.CreateKeyfile (FilePath (path));

        const std::string content = ReadFile (path);
        EXPECT_EQ (64u, content.size());
        EXPECT_NE (old.substr (0, 64), content);
    }

    // The random bytes are drawn before the file is touched.
    TEST_F (CoreKeyfileTest, FailuresLeaveNoFileBehind)
    {
        // A missing parent directory makes creating the file fail with SystemException.
        EXPECT_THROW (Core.CreateKeyfile (FilePath (Directory / "missing/keyfile")), SystemException);

        RandomNumberGenerator::Stop();
        const std::string path = Directory / "keyfile";
        // With the generator stopped the call throws NotInitialized, and the path must still not
        // exist afterwards.
        EXPECT_THROW (Core.CreateKeyfile (FilePath (path)), NotInitialized);
        EXPECT_FALSE (std::filesystem::exists (path));
    }

    // Keyfiles are applied once, before a mount reaches the core: a list
    // that reaches it anyway is refused before the volume is opened.
    TEST_F (CoreKeyfileTest, TheCoreMountRefusesKeyfilesItWouldApplyASecondTime)
    {
        const std::string volume = Directory / "volume.img";
        // The file holds no volume, so if the core went on to open it, the failure would differ
        // from the expected ParameterIncorrect thrown by CoreUnix::MountVolume.
        std::ofstream (volume, std::ios::binary) << std::string (256 * 1024, 'v');
        const std::string keyfile = Directory / "keyfile";
        std::ofstream (keyfile, std::ios::binary) << "keyfile bytes";

        // A pointer to member runs the same check once for Keyfiles and once for
        // ProtectionKeyfiles, with the other list left unset each time.
        for (SharedPtr<KeyfileList> MountOptions::*list : { &MountOptions::Keyfiles, &MountOptions::ProtectionKeyfiles })
        {
            MountOptions options;
            options.Path.Reset (new VolumePath (std::wstring (FilesystemPath (volume))));
            options.Password.Reset (new VolumePassword (L"password"));
            options.NoFilesystem = true;
            options.*list = SharedPtr<KeyfileList> (new KeyfileList { SharedPtr<Keyfile> (new Keyfile (FilePath (keyfile))) });
            EXPECT_THROW_AT (Core.MountVolume (options), ParameterIncorrect, "Varnholde::CoreUnix::MountVolume");
        }
    }
}
