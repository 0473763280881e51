// Who may reach a mounted volume's auxiliary mount: another user can look
// at the directory itself, and at nothing in it.
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/fuse/FuseService.h"
#include "tests/core/mount/CoreMountFixture.h"

namespace Varnholde
{
    namespace
    {
        const uid_t OtherUser = 4323;

        // What the other user is allowed, one bit per refusal expected but not met.
        enum AccessFinding
        {
            RootNotVisible = 1 << 0,
            ImageVisible = 1 << 1,
            ControlVisible = 1 << 2,
            ControlOpened = 1 << 3,
            DirectoryListed = 1 << 4,
            NoOtherUser = 1 << 5
        };

        bool IsRefused (int result)
        {
            return result == -1 && errno == EACCES;
        }

        // Runs as the other user, in a child; the findings are its exit status.
        int ProbeAsOtherUser (const std::string& auxMountPoint)
        {
            if (setgroups (0, nullptr) != 0 || setgid (OtherUser) != 0 || setuid (OtherUser) != 0)
                return NoOtherUser;

            int findings = 0;
            struct stat status;
            if (stat (auxMountPoint.c_str(), &status) != 0 || !S_ISDIR (status.st_mode))
                findings |= RootNotVisible;
            if (!IsRefused (stat ((auxMountPoint + FuseService::GetVolumeImagePath()).c_str(), &status)))
                findings |= ImageVisible;
            if (!IsRefused (stat ((auxMountPoint + FuseService::GetControlPath()).c_str(), &status)))
                findings |= ControlVisible;
            if (!IsRefused (open ((auxMountPoint + FuseService::GetControlPath()).c_str(), O_RDONLY)))
                findings |= ControlOpened;

            DIR* directory = opendir (auxMountPoint.c_str());
            if (directory || errno != EACCES)
                findings |= DirectoryListed;
            return findings;
        }
    }

    TEST_F (CoreMountTest, AnotherUserMayLookAtTheAuxiliaryMountPointAndAtNothingInIt)
    {
        const SharedPtr<VolumeInfo> mounted = Mount (CreateVolume ("volume.img"), Password, true);
        const std::string auxMountPoint = Narrow (mounted->AuxMountPoint);

        const pid_t child = fork();
        ASSERT_NE (-1, child);
        if (child == 0)
            _exit (ProbeAsOtherUser (auxMountPoint));

        int status;
        ASSERT_EQ (child, waitpid (child, &status, 0));
        ASSERT_TRUE (WIFEXITED (status));
        EXPECT_EQ (0, WEXITSTATUS (status)) << "findings, as AccessFinding bits";

        Dismount (mounted);
    }
}
