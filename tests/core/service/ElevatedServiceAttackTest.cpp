// A user whose only sudo right is the program's core service attacks it
// from the user's side: by swapping links under a mount point while root
// makes it, by handing root an environment of its own, and by sending the
// requests that no command sends. The service acts only on what it opened
// itself, starts its programs with an environment of its own, and serves
// only the requests of the commands; nothing outside the user's own
// directories changes.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/system/ProgramEnvironment.h"
#include "tests/core/service/ElevatedServiceFixture.h"
#include "tests/support/MountTable.h"
#include "tests/support/NameSwapper.h"
#include "tests/support/SystemProgramRecorder.h"

namespace Varnholde
{
    namespace
    {
        // Owner, group and mode of every entry under the directories, links
        // not followed, less the subtrees left out.
        typedef std::map<std::string, std::tuple<uid_t, gid_t, mode_t>> TreeState;

        TreeState StateOf (const std::vector<std::string>& roots, const std::string& leftOut)
        {
            TreeState state;
            for (const std::string& root : roots)
            {
                for (auto entry = std::filesystem::recursive_directory_iterator (root); entry != std::filesystem::recursive_directory_iterator(); ++entry)
                {
                    const std::string path = entry->path().string();
                    if (path == leftOut)
                    {
                        entry.disable_recursion_pending();
                        continue;
                    }
                    struct stat status;
                    if (lstat (path.c_str(), &status) == 0)
                        state[path] = std::make_tuple (status.st_uid, status.st_gid, status.st_mode);
                }
            }
            return state;
        }

        std::string Describe (const TreeState& state)
        {
            std::string text;
            for (const auto& entry : state)
            {
                text += entry.first + " " + std::to_string (std::get<0> (entry.second)) + ":" + std::to_string (std::get<1> (entry.second)) + " "
                    + std::to_string (std::get<2> (entry.second)) + "\n";
            }
            return text;
        }

        class ElevatedServiceAttackTest : public ElevatedServiceFixture
        {
        protected:
            // A link of the user's, as the user would make it.
            void MakeUserLink (const std::string& target, const std::string& link) const
            {
                std::filesystem::create_symlink (target, link);
                ASSERT_EQ (0, lchown (link.c_str(), User.Id, User.GroupId));
            }
        };
    }

    // The user asks to mount its own volume on "~/lnk/<prefix name>N", and
    // swaps "~/lnk" all the while between a link to the directory of the
    // default mount points and a link to a directory of links, named like
    // mount points, to a file of root's. No such mount point is made: a
    // mount directory reached through a link is refused, whatever it leads
    // to at the moment. Nothing of root's changes, nothing stays in the
    // prefix's directory.
    TEST_F (ElevatedServiceAttackTest, ALinkSwappedUnderADefaultMountPointChangesNothingOutsideTheUsersOwn)
    {
        const std::string volume = CreateUserVolume ("volume.img");
        const std::string roots = Volumes / "roots";
        std::filesystem::create_directory (roots);
        const std::string secret = roots + "/shadow";
        std::ofstream (secret) << "root's";
        ASSERT_EQ (0, chmod (secret.c_str(), 0600));

        const std::string slotName = std::filesystem::path (Mounts.GetMountPrefix()).filename().string() + "7";
        const std::string trap = Home + "/trap";
        std::filesystem::create_directory (trap);
        GiveToUser (trap);
        MakeUserLink (secret, trap + "/" + slotName);
        MakeUserLink (Mounts.GetMountDirectory(), Home + "/lnk");
        MakeUserLink (trap, Home + "/alt");

        std::vector<std::string> requests { "forge" };
        const std::string request = WriteForUser ("mount", UserMountRequest (volume, Password, Home + "/lnk/" + slotName, "ext4", ""));
        requests.insert (requests.end(), 25, request);
        Allow (true);

        const std::vector<std::string> watched { Volumes.GetPath(), Mounts.GetMountDirectory(), Mounts.GetTempDirectory() };
        const TreeState before = StateOf (watched, Home);

        std::set<std::string> answers;
        size_t requestCount = 0;
        NameSwapper swapper (User.Id, User.GroupId, Home + "/lnk", Home + "/alt");
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (30); std::chrono::steady_clock::now() < end;)
        {
            // The swapper keeps a processor busy: a slow start of the
            // elevated service may miss its time limit, and then no request
            // of that run reaches it.
            const std::vector<std::string> lines = RunAsUser (requests, "");
            if (lines == std::vector<std::string> { "error Varnholde::ElevationFailed" })
                continue;
            answers.insert (lines.begin(), lines.end());
            requestCount += lines.size();
        }
        swapper.Stop();

        EXPECT_LT (0u, requestCount);
        EXPECT_EQ (std::set<std::string> { "error Varnholde::MountPointNotPermitted" }, answers);
        EXPECT_LT (0u, swapper.GetSwapCount());
        EXPECT_EQ (Describe (before), Describe (StateOf (watched, Home)));
        EXPECT_EQ (0u, OwnerOf (secret));
        EXPECT_TRUE (std::filesystem::is_empty (Mounts.GetMountDirectory()));
        EXPECT_FALSE (Listed (volume));
        std::cout << requestCount << " mount requests during " << swapper.GetSwapCount() << " swaps" << std::endl;
    }

    // sudo passes on DISPLAY, XAUTHORITY and the like: the programs that
    // the service starts for a user's mount and dismount get a fixed PATH
    // and the user's locale, when that is a plain installed one, and nothing else.
    TEST_F (ElevatedServiceAttackTest, TheProgramsTheServiceStartsGetNothingOfTheUsersEnvironment)
    {
        const std::string volume = CreateUserVolume ("volume.img");
        Allow (true);
        SystemProgramRecorder programs ({ "mount", "umount" });

        const std::vector<std::string> lines = Execute ("runuser", { "-u", User.Name, "--", "env", "DISPLAY=:7", "XAUTHORITY=/tmp/.Xauthority-user",
            "LS_COLORS=di=01;34", "PS1=$ ", "XDG_CURRENT_DESKTOP=user", "KRB5CCNAME=FILE:/tmp/krb5cc_user", "LANG=C.UTF-8", Program, "run", "mount",
            volume }, Password + "\n");

        ASSERT_EQ (4u, lines.size()) << ::testing::PrintToString (lines);
        EXPECT_EQ (0u, lines[0].find ("mounted " + Mounts.GetMountPrefix())) << lines[0];
        EXPECT_EQ ("listed 1", lines[2]);
        EXPECT_EQ ("dismounted", lines[3]);

        const SystemProgramRecorder::Environment own { { "LANG", "C.UTF-8" }, { "PATH", ProgramEnvironment::SystemSearchPath } };
        // The dismount unmounts by system call; an umount run would get the same.
        EXPECT_FALSE (programs.GetEnvironments ("mount").empty());
        for (const char* program : { "mount", "umount" })
        {
            const std::vector<SystemProgramRecorder::Environment> runs = programs.GetEnvironments (program);
            for (const SystemProgramRecorder::Environment& environment : runs)
                EXPECT_EQ (own, environment) << program;
        }
    }

    // A filesystem check ran fsck in a terminal as root; an unmount by a
    // path the user names went where the path led. No command sends either
    // for a user: both are refused, and nothing is started. The user's own
    // dismount, which its commands send, still works.
    TEST_F (ElevatedServiceAttackTest, ACheckOrABareUnmountOfTheUsersOwnVolumeIsRefusedAndStartsNothing)
    {
        const std::string volume = CreateUserVolume ("volume.img");
        const std::string mountPoint = Home + "/mnt";
        std::filesystem::create_directory (mountPoint);
        GiveToUser (mountPoint);
        Allow (true);
        SystemProgramRecorder programs ({ "losetup", "mount", "umount", "xterm", "fsck" });

        EXPECT_EQ (std::vector<std::string> { "reply Varnholde::MountVolumeResponse" },
            RunAsUser ({ "forge", WriteForUser ("mount", UserMountRequest (volume, Password, mountPoint, "ext4", "")) }, ""));
        const SharedPtr<VolumeInfo> mounted = Listed (volume);
        ASSERT_TRUE (mounted);
        const size_t runs = programs.CountRuns();

        EXPECT_EQ ((std::vector<std::string> { "error Varnholde::RequestNotPermitted", "error Varnholde::RequestNotPermitted" }),
            RunAsUser ({ "forge", WriteForUser ("check", SerializedBytes (CheckFilesystemRequest (mounted, true))),
                WriteForUser ("unmount", SerializedBytes (DismountFilesystemRequest (mounted->MountPoint, true))) }, ""));
        EXPECT_EQ (runs, programs.CountRuns());
        EXPECT_TRUE (programs.GetEnvironments ("xterm").empty());
        EXPECT_TRUE (IsMountPoint (mountPoint));

        EXPECT_EQ (std::vector<std::string> { "reply Varnholde::DismountVolumeResponse" },
            RunAsUser ({ "forge", WriteForUser ("dismount", SerializedBytes (DismountVolumeRequest (mounted, false, false))) }, ""));
        EXPECT_FALSE (Listed (volume));
        EXPECT_FALSE (IsMountPoint (mountPoint));
    }
}
