/*
 * Tests Unix behaviour of TableCore: the real user and group taken from SUDO_UID and SUDO_GID,
 * changing a file's owner and the error it reports, operations that throw NotApplicable, and
 * administrator rights. Each test builds its own core and uses the running process's ids to
 * compare against.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "tests/core/object/TableCore.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    // The user who asked through sudo; anything that is not a 32-bit id
    // leaves the process's own. An id cut down to 32 bits would turn
    // 4294967296 into 0, the administrator.
    TEST (CoreUnixIdentityTest, TheRealUserAndGroupComeFromSudoWhenTheyAreIds)
    {
        // The value set in both variables, whether it is taken, and the id then expected. A
        // leading space is accepted; a sign, text and values from 4294967295 upward are not.
        const struct { const char* Value; bool Taken; uint32 Id; } rows[] = {
            { nullptr, false, 0 },
            { "1000", true, 1000 },
            { "0", true, 0 },
            { " 1234", true, 1234 },
            { "4294967294", true, 4294967294u },
            { "", false, 0 },
            { "user", false, 0 },
            { "-2", false, 0 },
            { "4294967295", false, 0 },
            { "4294967296", false, 0 },
            { "18446744073709551616", false, 0 },
        };

        TableCore core;
        for (const auto& row : rows)
        {
            const std::string value = row.Value ? row.Value : "(unset)";
            {
                // Without a value the variable is left unset. Each variable is scoped to its
                // block, so it goes back to its earlier state before the next row.
                EnvironmentVariable user = row.Value ? EnvironmentVariable ("SUDO_UID", row.Value) : EnvironmentVariable ("SUDO_UID");
                // A value that is not taken falls back to the process's real user id.
                EXPECT_EQ (row.Taken ? row.Id : getuid(), core.GetRealUserId()) << value;
            }
            {
                EnvironmentVariable group = row.Value ? EnvironmentVariable ("SUDO_GID", row.Value) : EnvironmentVariable ("SUDO_GID");
                EXPECT_EQ (row.Taken ? row.Id : getgid(), core.GetRealGroupId()) << value;
            }
        }
    }

    TEST (CoreUnixIdentityTest, OwnershipChangesKeepTheGroupAndReportFailuresWithoutSubject)
    {
        TemporaryDirectory directory;
        const std::string file = directory / "file";
        std::ofstream (file) << "x";
        TableCore core;

        // The file belongs to the process already. Afterwards both owner and group must be as
        // before.
        core.SetFileOwner (FilesystemPath (file), UserId (getuid()));
        struct stat status;
        ASSERT_EQ (0, stat (file.c_str(), &status));
        EXPECT_EQ (getuid(), status.st_uid);
        EXPECT_EQ (getgid(), status.st_gid);

        // A missing file gives a SystemException carrying ENOENT and the position of SetFileOwner,
        // and no subject path.
        EXPECT_THROW_EXACTLY (core.SetFileOwner (FilesystemPath (directory / "missing"), UserId (getuid())), SystemException,
            EXPECT_EQ (ENOENT, caughtException.GetErrorCode());
            EXPECT_PRED_FORMAT2 (IsSourcePositionOf, caughtException.what(), "Varnholde::CoreUnix::SetFileOwner");
            EXPECT_EQ (std::wstring(), caughtException.GetSubject()));
    }

    TEST (CoreUnixIdentityTest, OperationsOfOtherSystemsAreNotApplicable)
    {
        TableCore core;
        SharedPtr<VolumeInfo> volume (new VolumeInfo);
        MountOptions options;
        // Each operation is paired with the name its NotApplicable must report as the position it
        // was thrown from.
        const struct { const char* Operation; std::function<void ()> Call; } rows[] = {
            { "Varnholde::CoreUnix::GetOSMajorVersion", [&] { core.GetOSMajorVersion(); } },
            { "Varnholde::CoreUnix::GetOSMinorVersion", [&] { core.GetOSMinorVersion(); } },
            { "Varnholde::CoreUnix::IsDevicePresent", [&] { core.IsDevicePresent (DevicePath ("/dev/null")); } },
            { "Varnholde::CoreUnix::IsOSVersion", [&] { core.IsOSVersion (5, 1); } },
            { "Varnholde::CoreUnix::IsOSVersionLower", [&] { core.IsOSVersionLower (5, 1); } },
            { "Varnholde::CoreUnix::IsPasswordCacheEmpty", [&] { core.IsPasswordCacheEmpty(); } },
            { "Varnholde::CoreUnix::WipePasswordCache", [&] { core.WipePasswordCache(); } },
            { "Varnholde::CoreUnix::AttachFileToLoopDevice", [&] { core.AttachFileToLoopDevice (FilePath ("/tmp/image"), false); } },
            { "Varnholde::CoreUnix::DismountNativeVolume", [&] { core.DismountNativeVolume (volume); } },
            { "Varnholde::CoreUnix::MountVolumeNative", [&] { core.MountVolumeNative (SharedPtr<Volume>(), options, DirectoryPath ("/tmp/aux")); } },
        };

        for (const auto& row : rows)
            EXPECT_THROW_AT (row.Call(), NotApplicable, row.Operation);
        // Looking up loop devices is not refused; it finds none.
        EXPECT_TRUE (core.FindLoopDevices (FilePath ("/tmp/image")).empty());
    }

    TEST (CoreUnixIdentityTest, AdministratorRightsAreThoseOfTheRealOrEffectiveUser)
    {
        TableCore core;
        // Rights count as administrator when either the real or the effective user id is 0.
        EXPECT_EQ (getuid() == 0 || geteuid() == 0, core.HasAdminPrivileges());
        EXPECT_FALSE (core.IsInPortableMode());
    }
}
