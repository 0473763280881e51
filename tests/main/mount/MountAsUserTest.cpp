// A user who is not root mounts, lists and dismounts a volume with the
// built program, which elevates its core service through sudo under a
// sudoers drop-in of the test's own.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <set>

#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "core/mount/RecordDirectory.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/Process.h"
#include "tests/main/MountCommandFixture.h"
#include "tests/support/mount/BindMount.h"
#include "tests/support/DescendantProcesses.h"
#include "tests/support/SudoersDropIn.h"
#include "tests/support/MountTable.h"
#include "tests/support/TestUser.h"

namespace Varnholde
{
    namespace
    {
        std::string Dirname (const std::string& path)
        {
            return path.substr (0, path.rfind ('/'));
        }

        class MountAsUserTest : public MountCommandTest
        {
        protected:
            MountAsUserTest () : User ("user's own password 42")
            {
                // The user's process reads the control files of the volumes under the fixture's TMPDIR.
                for (const std::string& directory : { Mounts.GetTempDirectory(), Dirname (Mounts.GetTempDirectory()), Volumes.GetPath() })
                    chmod (directory.c_str(), 0711);
            }

            // The user may start the program's elevated service, with or
            // without the user's password; the fixture's directories reach
            // it (sudo drops TMPDIR, so it comes from a file).
            void Allow (bool withoutPassword)
            {
                const std::string environment = Volumes / "sudo-environment";
                std::ofstream (environment) << "TMPDIR=" << Mounts.GetTempDirectory() << "\n";
                std::unique_ptr<char, decltype (&std::free)> program (realpath (ProgramPath().c_str(), nullptr), &std::free);

                DropIn.reset();
                DropIn.reset (new SudoersDropIn ("Defaults:" + User.Name + " env_keep += \"VARNHOLDE_MOUNT_PREFIX\", env_file=" + environment
                    + ", timestamp_timeout=0, lecture=never\n"
                    + User.Name + " ALL=(root) " + (withoutPassword ? "NOPASSWD: " : "") + program.get() + " --core-service\n"));
            }

            // The user's own volume, mounted by the user where the slot's
            // default directory is; null, with the failure, when it is not.
            SharedPtr<VolumeInfo> MountUserVolume (const std::string& volume)
            {
                Allow (true);
                const ProgramRun mounted = RunAs (User.Name, { "--non-interactive", "-p", Password, "--protect-hidden=no", volume });
                EXPECT_EQ (0, mounted.ExitCode) << mounted.ErrorOutput;
                return Listed (volume);
            }

            // The user's own volume, in the user's own directory, with a mount directory beside it.
            std::string CreateUserVolume ()
            {
                const std::string home = Volumes / "home";
                mkdir (home.c_str(), 0700);
                const std::string volume = CreateProgramVolume ("home/volume.img");
                mkdir (MountDirectory().c_str(), 0700);
                for (const std::string& path : { home, volume, MountDirectory() })
                    EXPECT_EQ (0, chown (path.c_str(), User.Id, static_cast<gid_t> (-1)));
                return volume;
            }

            std::string MountDirectory () const { return Volumes / "home/mnt"; }

            // The user's volume mounted, then every process of the mount
            // killed at once, as a crash would; returns the slot it had.
            std::string MountAndCrash (const std::string& volume)
            {
                const std::set<pid_t> before = DescendantProcesses::List();
                const ProgramRun mounted = RunAs (User.Name, { "--non-interactive", "-p", Password, "--protect-hidden=no", volume });
                EXPECT_EQ (0, mounted.ExitCode) << mounted.ErrorOutput;
                const SharedPtr<VolumeInfo> listed = Listed (volume);
                if (!listed)
                    return std::string();

                std::set<pid_t> started;
                for (pid_t process : DescendantProcesses::List())
                {
                    if (before.count (process) == 0)
                        started.insert (process);
                }
                EXPECT_FALSE (started.empty());
                DescendantProcesses::KillAtOnce (started);
                return std::to_string (listed->SlotNumber);
            }

            // A process of the user's, in a process group of its own, that
            // takes every lock (flock) it can on the files and holds them
            // until it is killed; returns once it has tried them all.
            static pid_t HoldLocksAs (const TestUser& user, const std::vector<std::string>& files, int operation)
            {
                int ready[2];
                if (pipe (ready) == -1)
                    return -1;
                const pid_t holder = fork();
                if (holder == 0)
                {
                    setpgid (0, 0);
                    close (ready[0]);
                    if (setgroups (0, nullptr) == -1 || setgid (user.GroupId) == -1 || setuid (user.Id) == -1)
                        _exit (127);
                    for (const std::string& file : files)
                    {
                        const int descriptor = open (file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                        if (descriptor != -1)
                            flock (descriptor, operation | LOCK_NB);
                    }
                    if (write (ready[1], "x", 1) != 1)
                        _exit (127);
                    for (;;)
                        pause();
                }
                close (ready[1]);
                char done;
                if (holder == -1 || read (ready[0], &done, 1) != 1)
                {
                    close (ready[0]);
                    return -1;
                }
                close (ready[0]);
                return holder;
            }

            static void EndHolder (pid_t holder)
            {
                kill (-holder, SIGKILL);
                waitpid (holder, nullptr, 0);
            }

            // Every entry of the directory whose name ends so, with its path.
            static std::vector<std::string> ListEntries (const std::string& directory, const std::string& ending = std::string())
            {
                std::vector<std::string> entries;
                DIR* const listed = opendir (directory.c_str());
                if (!listed)
                    return entries;
                while (const dirent* entry = readdir (listed))
                {
                    const std::string name = entry->d_name;
                    if (name != "." && name != ".." && name.size() >= ending.size() && name.compare (name.size() - ending.size(), ending.size(), ending) == 0)
                        entries.push_back (directory + "/" + name);
                }
                closedir (listed);
                return entries;
            }

            TestUser User;
            std::unique_ptr<SudoersDropIn> DropIn;
        };
    }

    TEST_F (MountAsUserTest, UserMountsListsAndDismountsThroughSudoAndAScriptIsNeverAskedForAPassword)
    {
        const std::string volume = CreateUserVolume();
        const std::vector<std::string> mount { "--non-interactive", "-p", Password, "--protect-hidden=no", volume };

        Allow (false);
        const ProgramRun refused = RunAs (User.Name, mount);
        EXPECT_EQ (1, refused.ExitCode);
        EXPECT_EQ ("", refused.Output);
        EXPECT_EQ ("Error: Failed to obtain administrator privileges: sudo needs a password, which cannot be asked for with --non-interactive.\n", refused.ErrorOutput);
        EXPECT_FALSE (Listed (volume));

        Allow (true);
        const ProgramRun mounted = RunAs (User.Name, mount);
        EXPECT_EQ (0, mounted.ExitCode) << mounted.ErrorOutput;
        ASSERT_TRUE (Listed (volume));
        EXPECT_EQ (Mounts.GetMountPrefix() + std::to_string (Listed (volume)->SlotNumber), Narrow (Listed (volume)->MountPoint));

        const ProgramRun list = RunAs (User.Name, { "--non-interactive", "-l", volume });
        EXPECT_EQ (0, list.ExitCode) << list.ErrorOutput;
        EXPECT_EQ (ListLine (volume) + "\n", list.Output);

        const ProgramRun dismount = RunAs (User.Name, { "--non-interactive", "-d", volume });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        EXPECT_EQ ("", dismount.ErrorOutput);
        EXPECT_TRUE (OwnMountedVolumes().empty());
    }

    TEST_F (MountAsUserTest, UserMountsItsVolumeOnADirectoryOfItsOwn)
    {
        const std::string volume = CreateUserVolume();
        Allow (true);

        const ProgramRun mounted = RunAs (User.Name, { "--non-interactive", "-p", Password, "--protect-hidden=no", volume, MountDirectory() });
        EXPECT_EQ (0, mounted.ExitCode) << mounted.ErrorOutput;
        ASSERT_TRUE (Listed (volume));
        EXPECT_EQ (MountDirectory(), Narrow (Listed (volume)->MountPoint));

        const ProgramRun list = RunAs (User.Name, { "--non-interactive", "-l", volume });
        EXPECT_EQ (ListLine (volume) + "\n", list.Output);

        const ProgramRun dismount = RunAs (User.Name, { "--non-interactive", "-d", volume });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        EXPECT_TRUE (OwnMountedVolumes().empty());
    }

    // The slot's directory that the user's mount makes is root's: beneath
    // the filesystem, where the user met it before the filesystem covered
    // it, the user can put nothing, and after the dismount it is gone.
    TEST_F (MountAsUserTest, TheDefaultMountDirectoryIsRootsBeneathTheVolumeAndGoneAfterIt)
    {
        const std::string volume = CreateUserVolume();
        const SharedPtr<VolumeInfo> listed = MountUserVolume (volume);
        ASSERT_TRUE (listed);
        const std::string mountPoint = Narrow (listed->MountPoint);
        ASSERT_EQ (Mounts.GetMountPrefix() + std::to_string (listed->SlotNumber), mountPoint);

        const std::string view = Volumes / "view";
        ASSERT_EQ (0, mkdir (view.c_str(), 0755));
        {
            BindMount underlying (Dirname (mountPoint), view, false);
            const std::string beneath = view + mountPoint.substr (Dirname (mountPoint).size());
            struct stat status;
            ASSERT_EQ (0, lstat (beneath.c_str(), &status));
            EXPECT_EQ (0u, status.st_uid);
            EXPECT_EQ (0u, status.st_gid);
            EXPECT_EQ (0700u, status.st_mode & 07777);

            EXPECT_THROW (Process::Execute ("runuser", { "-u", User.Name, "--", "mkdir", "--", beneath + "/planted" }), ExecutedProcessFailed);
            EXPECT_FALSE (std::filesystem::exists (beneath + "/planted"));
        }

        const ProgramRun dismount = RunAs (User.Name, { "--non-interactive", "-d", volume });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        EXPECT_EQ ("", dismount.ErrorOutput);
        EXPECT_FALSE (std::filesystem::exists (mountPoint));
    }

    TEST_F (MountAsUserTest, ARefusedMountDirectoryIsToldInOneSentence)
    {
        const std::string volume = CreateUserVolume();
        Allow (true);

        const ProgramRun refused = RunAs (User.Name, { "--non-interactive", "-p", Password, "--protect-hidden=no", volume, "/etc" });
        EXPECT_EQ (1, refused.ExitCode);
        EXPECT_EQ ("Error: The administrator's service refused this mount directory, because it is not a directory of yours reached "
            "without symbolic links:\n/etc\n", refused.ErrorOutput);
        EXPECT_FALSE (Listed (volume));
    }

    // The directories of a process of the user's in /proc are the user's,
    // but a filesystem mounted there would speak for that process to
    // whoever reads about it, root's own looks for who holds a device among
    // them: each is refused like a directory of another's.
    TEST_F (MountAsUserTest, NoMountDirectoryOfAProcessOfTheUsers)
    {
        const std::string volume = CreateUserVolume();
        Allow (true);

        const pid_t process = fork();
        ASSERT_NE (-1, process);
        if (process == 0)
        {
            if (setgroups (0, nullptr) == -1 || setgid (User.GroupId) == -1 || setuid (User.Id) == -1)
                _exit (127);
            execl ("/bin/sleep", "sleep", "600", static_cast<char*> (nullptr));
            _exit (127);
        }
        const std::unique_ptr<const pid_t, void (*) (const pid_t*)> ended (&process, [] (const pid_t* started)
        {
            kill (*started, SIGKILL);
            waitpid (*started, nullptr, 0);
        });

        // The process's directories are the user's once it runs the program.
        const std::string processDirectory = "/proc/" + std::to_string (process);
        ASSERT_TRUE (WaitUntil ([&] ()
        {
            struct stat status;
            return stat ((processDirectory + "/fd").c_str(), &status) == 0 && status.st_uid == User.Id;
        }));

        for (const std::string& mountDirectory : { processDirectory, processDirectory + "/fd" })
        {
            SCOPED_TRACE (mountDirectory);
            const ProgramRun refused = RunAs (User.Name, { "--non-interactive", "-p", Password, "--protect-hidden=no", volume, mountDirectory });
            const bool mounted = static_cast<bool> (Listed (volume));
            if (mounted)
                RunAs (User.Name, { "--non-interactive", "-d", volume });

            EXPECT_EQ (1, refused.ExitCode);
            EXPECT_EQ ("Error: The administrator's service refused this mount directory, because it is not a directory of yours reached "
                "without symbolic links:\n" + mountDirectory + "\n", refused.ErrorOutput);
            EXPECT_FALSE (mounted);
        }
        ExpectNothingLeft();
    }

    // A volume of root's, mounted, in a directory the user cannot enter: the
    // user who names it learns no more than of a name that leads nowhere.
    TEST_F (MountAsUserTest, AMountedVolumeTheUserCannotOpenIsRefusedAsAnyPathTheUserCannotOpen)
    {
        const std::string privateDirectory = Volumes / "private";
        ASSERT_EQ (0, mkdir (privateDirectory.c_str(), 0700));
        const std::string rootsVolume = CreateProgramVolume ("private/roots.img");
        const ProgramRun mounted = Run ({ "--non-interactive", "-p", Password, "--protect-hidden=no", "--filesystem=none", rootsVolume });
        ASSERT_EQ (0, mounted.ExitCode) << mounted.ErrorOutput;
        Allow (true);

        // Each refusal with the path it names taken out.
        std::vector<std::string> refusals;
        for (const std::string& path : { rootsVolume, privateDirectory + "/absent.img" })
        {
            const ProgramRun refused = RunAs (User.Name, { "--non-interactive", "-p", Password, "--protect-hidden=no", "--filesystem=none", path });
            EXPECT_EQ (1, refused.ExitCode) << path;
            EXPECT_EQ ("", refused.Output) << path;
            std::string error = refused.ErrorOutput;
            for (size_t at = error.find (path); at != std::string::npos; at = error.find (path))
                error.replace (at, path.size(), "<path>");
            refusals.push_back (error);
        }
        EXPECT_EQ (refusals[1], refusals[0]);

        const ProgramRun dismount = Run ({ "--non-interactive", "-d", rootsVolume });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        ExpectNothingLeft();
    }

    // mount(8)'s refusal of the filesystem on the user's volume names the
    // volume and the user's directory, never the descriptor the service
    // mounted through, and says what to do.
    TEST_F (MountAsUserTest, AFilesystemThatDoesNotMountIsToldByVolumeAndDirectory)
    {
        const std::string volume = CreateUserVolume();
        Allow (true);

        const ProgramRun refused = RunAs (User.Name, { "--non-interactive", "-p", Password, "--protect-hidden=no", "--filesystem=xfs", volume,
            MountDirectory() });
        EXPECT_EQ (1, refused.ExitCode);
        EXPECT_EQ ("", refused.Output);
        EXPECT_EQ (0u, refused.ErrorOutput.find ("Error: The volume \"" + volume + "\" has not been mounted: its filesystem could not be mounted at "
            + MountDirectory() + ". mount: " + MountDirectory() + ": ")) << refused.ErrorOutput;
        EXPECT_EQ (std::string::npos, refused.ErrorOutput.find ("/proc/")) << refused.ErrorOutput;
        EXPECT_NE (std::string::npos, refused.ErrorOutput.find ("--filesystem=none")) << refused.ErrorOutput;
        EXPECT_FALSE (Listed (volume));
    }

    // The user's mount directory is swapped, again and again, for a link to
    // a directory of root's while the user mounts: a mount lands in the
    // user's own directory or is refused, never in root's.
    TEST_F (MountAsUserTest, AMountDirectorySwappedForALinkNeverMountsOutsideTheUsersOwn)
    {
        const std::string volume = CreateUserVolume();
        const std::string rootsDirectory = Volumes / "roots";
        mkdir (rootsDirectory.c_str(), 0755);
        const std::string parked = Volumes / "home/parked";
        Allow (true);

        std::atomic<bool> stop (false);
        std::atomic<bool> mountedInRoots (false);
        const auto swap = [&] {
            while (!stop)
            {
                rename (MountDirectory().c_str(), parked.c_str());
                symlink (rootsDirectory.c_str(), MountDirectory().c_str());
                mountedInRoots = mountedInRoots || IsMountPoint (rootsDirectory);
                unlink (MountDirectory().c_str());
                rename (parked.c_str(), MountDirectory().c_str());
                mountedInRoots = mountedInRoots || IsMountPoint (rootsDirectory);
            }
        };

        int mountedRounds = 0;
        for (int round = 0; round < 6; ++round)
        {
            stop = false;
            std::thread swapper (swap);
            const ProgramRun mount = RunAs (User.Name, { "--non-interactive", "-p", Password, "--protect-hidden=no", volume, MountDirectory() });
            stop = true;
            swapper.join();

            EXPECT_FALSE (IsMountPoint (rootsDirectory)) << "round " << round;
            if (Listed (volume))
            {
                // A directory with a mount on it cannot be renamed: mounted while parked, it stays there.
                ++mountedRounds;
                const std::string mountPoint = Narrow (Listed (volume)->MountPoint);
                EXPECT_TRUE (mountPoint == MountDirectory() || mountPoint == parked) << mountPoint << ", round " << round;
                const ProgramRun dismount = RunAs (User.Name, { "--non-interactive", "-d", volume });
                EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
                rename (parked.c_str(), MountDirectory().c_str());
            }
            else
            {
                EXPECT_EQ (1, mount.ExitCode) << mount.ErrorOutput;
            }
        }

        EXPECT_FALSE (mountedInRoots);
        EXPECT_TRUE (OwnMountedVolumes().empty());
        // Which way each round went is the race's; a round that mounted did so in the user's directory.
        std::cout << "mounted in " << mountedRounds << " of 6 rounds" << std::endl;
    }
}


namespace Varnholde
{
    // The user's forced dismount from a shell inside the volume, while
    // another of the user's processes works there: the filesystem goes out
    // of sight, the rest stays listed, and the words name that process, not
    // the program's own. Once it has let go, the user's plain dismount
    // finishes the volume: it is the user's by the record of its mount.
    TEST_F (MountAsUserTest, AUsersForcedDismountUnderABusyShellIsFinishedByAPlainDismountLater)
    {
        const std::string volume = CreateUserVolume();
        const SharedPtr<VolumeInfo> listed = MountUserVolume (volume);
        ASSERT_TRUE (listed);
        const std::string mountPoint = Narrow (listed->MountPoint);
        const std::string slot = "--slot=" + std::to_string (listed->SlotNumber);

        const pid_t shell = fork();
        ASSERT_NE (-1, shell);
        if (shell == 0)
        {
            if (chdir (mountPoint.c_str()) == 0)
                execl ("/usr/sbin/runuser", "runuser", "-u", User.Name.c_str(), "--", "/bin/sleep", "600", static_cast<char*> (nullptr));
            _exit (127);
        }
        // The user's process working inside, as the system shows it.
        const auto processesInside = [&] ()
        {
            std::set<pid_t> inside;
            for (pid_t process : DescendantProcesses::List())
            {
                char directory[PATH_MAX] = {};
                if (readlink (("/proc/" + std::to_string (process) + "/cwd").c_str(), directory, sizeof (directory) - 1) > 0 && mountPoint == directory)
                    inside.insert (process);
            }
            return inside;
        };
        const auto sleepInside = [&] ()
        {
            for (pid_t process : processesInside())
            {
                std::string name;
                std::getline (std::ifstream ("/proc/" + std::to_string (process) + "/comm"), name);
                if (name == "sleep")
                    return true;
            }
            return false;
        };
        EXPECT_TRUE (WaitUntil (sleepInside));
        // Known now: once the filesystem is out of sight, their directory no longer shows as its path.
        std::set<pid_t> busy = processesInside();
        busy.insert (shell);

        const std::vector<std::string> inside { "/usr/bin/env", "-C", mountPoint, "/usr/sbin/runuser", "-u", User.Name, "--" };
        const ProgramRun forced = RunThrough (inside, { "--non-interactive", "-d", "-f", slot });
        EXPECT_EQ (1, forced.ExitCode);
        EXPECT_NE (std::string::npos, forced.ErrorOutput.find ("has not been dismounted completely")) << forced.ErrorOutput;
        EXPECT_NE (std::string::npos, forced.ErrorOutput.find ("(sleep)")) << forced.ErrorOutput;
        EXPECT_EQ (std::string::npos, forced.ErrorOutput.find ("(sudo)")) << forced.ErrorOutput;
        EXPECT_EQ (std::string::npos, forced.ErrorOutput.find ("(" + ProgramPath().substr (ProgramPath().rfind ('/') + 1, 15) + ")")) << forced.ErrorOutput;
        EXPECT_NE (std::string::npos, forced.ErrorOutput.find ("a later dismount of it finishes once they have let go")) << forced.ErrorOutput;
        EXPECT_TRUE (Listed (volume)) << "what is left stays listed";

        for (pid_t process : busy)
            kill (process, SIGKILL);
        waitpid (shell, nullptr, 0);

        const ProgramRun plain = RunAs (User.Name, { "--non-interactive", "-d", slot });
        EXPECT_EQ (0, plain.ExitCode) << plain.ErrorOutput;
        ExpectNothingLeft();
    }
}

namespace Varnholde
{
    // A crash takes every process of the user's volume at once (its server
    // and watcher, root's both): the user's own list still names the slot
    // and the volume of what is left, from root's record, which no other
    // user reads, and the user's dismount by that slot removes it all.
    TEST_F (MountAsUserTest, WhatACrashLeftOfAUsersVolumeIsListedAndRemovedByTheUser)
    {
        const DescendantProcesses descendants;
        const std::string volume = CreateUserVolume();
        Allow (true);
        const std::string slot = MountAndCrash (volume);
        ASSERT_FALSE (slot.empty());

        const ProgramRun list = RunAs (User.Name, { "--non-interactive", "-l" });
        EXPECT_EQ (0, list.ExitCode) << list.ErrorOutput;
        EXPECT_EQ (0u, list.Output.find (slot + ": " + volume + " ")) << list.Output;
        EXPECT_NE (std::string::npos, list.Output.find (" (server gone: dismount to remove what is left)\n")) << list.Output;

        // Another user, who may not elevate at all, sees nothing of it: not
        // even that something is left in a slot.
        const TestUser stranger ("stranger's password 7");
        const ProgramRun strangersList = RunAs (stranger.Name, { "--non-interactive", "-l" });
        EXPECT_EQ ("No volumes mounted.\n", strangersList.Output);

        const ProgramRun dismount = RunAs (User.Name, { "--non-interactive", "-d", "--slot=" + slot });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        ExpectNothingLeft();
    }

    // The user mounts through a link of its own, then points the link at a
    // file it cannot reach, which another process holds locked. The
    // dismount finds the volume by what root recorded when it mounted it,
    // and opens nothing the user names: it succeeds at once and tells
    // nothing of that file.
    TEST_F (MountAsUserTest, TheDismountOpensNoPathTheUserNamesAsRoot)
    {
        const std::string volume = CreateUserVolume();
        const std::string link = Volumes / "home/link";
        ASSERT_EQ (0, symlink (volume.c_str(), link.c_str()));
        ASSERT_EQ (0, lchown (link.c_str(), User.Id, static_cast<gid_t> (-1)));
        Allow (true);
        const ProgramRun mounted = RunAs (User.Name, { "--non-interactive", "-p", Password, "--protect-hidden=no", "--filesystem=none", link });
        ASSERT_EQ (0, mounted.ExitCode) << mounted.ErrorOutput;

        const std::string secret = Volumes / "secret";
        std::ofstream (secret) << "root's";
        ASSERT_EQ (0, chmod (secret.c_str(), 0600));
        const pid_t holder = fork();
        ASSERT_NE (-1, holder);
        if (holder == 0)
        {
            setpgid (0, 0);
            execl ("/usr/bin/flock", "flock", "--exclusive", secret.c_str(), "/bin/sleep", "600", static_cast<char*> (nullptr));
            _exit (127);
        }
        struct stat secretStatus;
        ASSERT_EQ (0, stat (secret.c_str(), &secretStatus));
        EXPECT_TRUE (WaitUntil ([&] ()
        {
            std::ifstream locks ("/proc/locks");
            const std::string inode = ":" + std::to_string (secretStatus.st_ino) + " ";
            for (std::string line; std::getline (locks, line);)
            {
                if (line.find (inode) != std::string::npos)
                    return true;
            }
            return false;
        }));

        ASSERT_EQ (0, unlink (link.c_str()));
        ASSERT_EQ (0, symlink (secret.c_str(), link.c_str()));
        ASSERT_EQ (0, lchown (link.c_str(), User.Id, static_cast<gid_t> (-1)));

        const ProgramRun dismounted = RunAs (User.Name, { "--non-interactive", "-d", link });
        EXPECT_EQ (0, dismounted.ExitCode) << dismounted.ErrorOutput;
        EXPECT_EQ ("", dismounted.ErrorOutput);
        ExpectNothingLeft();

        kill (-holder, SIGKILL);
        waitpid (holder, nullptr, 0);
    }

    // What a crash left is removed by the user naming the directory its
    // filesystem was mounted on, as well as by slot or volume.
    TEST_F (MountAsUserTest, WhatACrashLeftIsRemovedByTheUserNamingItsMountDirectory)
    {
        const DescendantProcesses descendants;
        const std::string volume = CreateUserVolume();
        Allow (true);
        const std::string slot = MountAndCrash (volume);
        ASSERT_FALSE (slot.empty());

        const ProgramRun dismount = RunAs (User.Name, { "--non-interactive", "-d", Mounts.GetMountPrefix() + slot });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        ExpectNothingLeft();
    }

    // The owner takes every lock it can on what root keeps of its mount,
    // and holds them: root's dismount takes the volume down all the same,
    // for the owner can open none of it. (Root names it by its path: a
    // slot number may be another test's too, and root lists every volume.)
    TEST_F (MountAsUserTest, TheOwnersLocksNeverStopRootsDismount)
    {
        const std::string volume = CreateUserVolume();
        const SharedPtr<VolumeInfo> listed = MountUserVolume (volume);
        ASSERT_TRUE (listed);

        std::vector<std::string> kept = ListEntries (RecordDirectory::Path);
        for (const std::string& record : ListEntries (Mounts.GetTempDirectory(), ".record"))
            kept.push_back (record);
        const pid_t holder = HoldLocksAs (User, kept, LOCK_EX);
        ASSERT_NE (-1, holder);

        const ProgramRun dismount = Run ({ "--non-interactive", "-d", volume });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        EXPECT_FALSE (Listed (volume));
        EndHolder (holder);
        ExpectNothingLeft();
    }

    // Another user who may read the container holds a shared lock on it.
    // The owner's mount is told the host is in use, never that it is
    // mounted, and mounts with shared access when asked.
    TEST_F (MountAsUserTest, AReadersLockOnTheContainerIsToldAsInUseAndSharedAccessMounts)
    {
        const std::string volume = CreateUserVolume();
        Allow (true);
        ASSERT_EQ (0, chmod ((Volumes / "home").c_str(), 0711));
        ASSERT_EQ (0, chmod (volume.c_str(), 0644));
        const TestUser reader ("reader's password 3");
        const pid_t holder = HoldLocksAs (reader, { volume }, LOCK_SH);
        ASSERT_NE (-1, holder);

        const std::vector<std::string> mount { "--non-interactive", "-p", Password, "--protect-hidden=no", volume };
        const ProgramRun refused = RunAs (User.Name, mount);
        EXPECT_EQ (1, refused.ExitCode);
        EXPECT_EQ ("Error: The host file/device is already in use: a mounted volume or a program holds it. "
            "Dismount the volume (-d) or close the program, then try again.\n", refused.ErrorOutput);
        EXPECT_FALSE (Listed (volume));

        std::vector<std::string> shared = mount;
        shared.insert (shared.begin() + 1, "--force");
        const ProgramRun mounted = RunAs (User.Name, shared);
        EXPECT_EQ (0, mounted.ExitCode) << mounted.ErrorOutput;
        EXPECT_TRUE (Listed (volume));

        const ProgramRun dismount = RunAs (User.Name, { "--non-interactive", "-d", volume });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        EndHolder (holder);
        ExpectNothingLeft();
    }

    // Files named like records fill the temporary directory: the user's
    // mount, list and dismount open none of them, root's service included.
    TEST_F (MountAsUserTest, FilesPlantedInTheTemporaryDirectoryAreNeverOpened)
    {
        const std::string volume = CreateUserVolume();
        Allow (true);
        std::set<std::string> planted;
        for (int i = 0; i < 64; ++i)
        {
            char name[64];
            snprintf (name, sizeof (name), ".varnholde_aux_mntPlnt%02d.record", i);
            const std::string path = Mounts.GetTempDirectory() + "/" + name;
            std::ofstream (path) << "planted";
            ASSERT_EQ (0, chown (path.c_str(), User.Id, User.GroupId));
            planted.insert (name);
        }

        const int watch = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_NE (-1, watch);
        ASSERT_NE (-1, inotify_add_watch (watch, Mounts.GetTempDirectory().c_str(), IN_OPEN));

        const ProgramRun mounted = RunAs (User.Name, { "--non-interactive", "-p", Password, "--protect-hidden=no", volume });
        EXPECT_EQ (0, mounted.ExitCode) << mounted.ErrorOutput;
        const ProgramRun list = RunAs (User.Name, { "--non-interactive", "-l" });
        EXPECT_EQ (ListLine (volume) + "\n", list.Output);
        const ProgramRun dismount = RunAs (User.Name, { "--non-interactive", "-d", volume });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;

        std::set<std::string> opened;
        alignas (inotify_event) char events[64 * 1024];
        for (ssize_t count; (count = read (watch, events, sizeof (events))) > 0;)
        {
            for (char* at = events; at < events + count;)
            {
                const inotify_event* const event = reinterpret_cast<const inotify_event*> (at);
                if (event->len > 0 && planted.count (event->name) != 0)
                    opened.insert (event->name);
                at += sizeof (inotify_event) + event->len;
            }
        }
        close (watch);
        EXPECT_TRUE (opened.empty()) << opened.size() << " planted files opened, among them " << (opened.empty() ? "" : *opened.begin());

        for (const std::string& name : planted)
            unlink ((Mounts.GetTempDirectory() + "/" + name).c_str());
        ExpectNothingLeft();
    }

    // One container under three spellings of its path is one volume: the
    // first mount takes a slot, the others are told it is mounted.
    TEST_F (MountAsUserTest, OneContainerUnderThreeSpellingsTakesOneSlot)
    {
        const std::string volume = CreateUserVolume();
        Allow (true);
        const std::string directory = Volumes / "home";
        const std::vector<std::string> spellings { volume, directory + "/./volume.img", Volumes.GetPath() + "//home/volume.img" };

        for (size_t i = 0; i < spellings.size(); ++i)
        {
            SCOPED_TRACE (spellings[i]);
            const ProgramRun mounted = RunAs (User.Name, { "--non-interactive", "--force", "-m", "ro", "--filesystem=none", "-p", Password,
                "--protect-hidden=no", spellings[i] });
            if (i == 0)
            {
                EXPECT_EQ (0, mounted.ExitCode) << mounted.ErrorOutput;
                continue;
            }
            EXPECT_EQ (1, mounted.ExitCode);
            EXPECT_NE (std::string::npos, mounted.ErrorOutput.find ("already mounted")) << mounted.ErrorOutput;
        }

        const ProgramRun list = RunAs (User.Name, { "--non-interactive", "-l" });
        EXPECT_EQ (1, std::count (list.Output.begin(), list.Output.end(), '\n')) << list.Output;
        EXPECT_EQ (1u, OwnMountedVolumes().size());

        const ProgramRun dismount = RunAs (User.Name, { "--non-interactive", "-d", volume });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        ExpectNothingLeft();
    }
}
