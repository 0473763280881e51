// The core service elevated for real: a user the test creates runs the
// program, which starts its elevated copy through sudo under a sudoers
// drop-in of the test's own. Volumes are mounted, listed and dismounted
// through it; forged requests sent straight to the elevated copy are
// refused without a change; slow, silent and talkative elevations come
// from a stand-in sudo bound over the real one in a private mount namespace.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/creator/VolumeCreationOptions.h"
#include "core/service/CoreServiceRequest.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/Process.h"
#include "platform/Thread.h"
#include "tests/core/WireBytes.h"
#include "tests/core/service/ElevatedServiceFixture.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/SudoStandInScript.h"
#include "tests/support/SudoersDropIn.h"
#include "tests/support/MountTable.h"
#include "tests/support/TestUser.h"

namespace Varnholde
{
    namespace
    {
        struct DirectoryCloser
        {
            void operator() (DIR* directory) const { closedir (directory); }
        };

        // The parent of a process; 0 when it is gone or unreadable.
        pid_t ParentOf (pid_t process)
        {
            std::ifstream file ("/proc/" + std::to_string (process) + "/stat");
            std::string line;
            std::getline (file, line);
            // "pid (name) state ppid ...": the name may hold blanks and parentheses.
            const size_t nameEnd = line.rfind (')');
            if (nameEnd == std::string::npos)
                return 0;
            std::istringstream fields (line.substr (nameEnd + 1));
            std::string state;
            pid_t parent = 0;
            fields >> state >> parent;
            return parent;
        }

        // Whether the process descends from this test process: other tests
        // running beside this one may put the same texts in their own
        // argument lists on purpose.
        bool DescendsFromThisTest (pid_t process)
        {
            for (int depth = 0; process > 1 && depth < 64; ++depth)
            {
                process = ParentOf (process);
                if (process == getpid())
                    return true;
            }
            return false;
        }

        // Reads the argument list of every process this test starts, while
        // it lives, and keeps the lines that hold one of the secrets.
        class ArgumentListWatch
        {
        public:
            explicit ArgumentListWatch (std::vector<std::string> secrets) : Scans (0), Secrets (secrets), Stopping (false)
            {
                Watcher = std::thread ([this] { Watch(); });
            }
            ~ArgumentListWatch () { Stop(); }

            void Stop ()
            {
                Stopping = true;
                if (Watcher.joinable())
                    Watcher.join();
            }

            std::vector<std::string> Found;
            std::atomic<int> Scans;

        private:
            void Watch ()
            {
                while (!Stopping)
                {
                    std::unique_ptr<DIR, DirectoryCloser> proc (opendir ("/proc"));
                    while (dirent* entry = readdir (proc.get()))
                    {
                        const pid_t process = std::atoi (entry->d_name);
                        if (process <= 0 || !DescendsFromThisTest (process))
                            continue;

                        std::ifstream file (std::string ("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
                        std::stringstream content;
                        content << file.rdbuf();
                        for (const std::string& secret : Secrets)
                        {
                            if (content.str().find (secret) != std::string::npos)
                                Found.push_back (entry->d_name + std::string (": ") + content.str());
                        }
                    }
                    ++Scans;
                }
            }

            const std::vector<std::string> Secrets;
            std::atomic<bool> Stopping;
            std::thread Watcher;
        };

        class CoreServiceElevationTest : public ElevatedServiceFixture
        {
        protected:
            // The program as the user, with a stand-in for sudo in a mount namespace of its own.
            std::vector<std::string> RunAsUserWithStandInSudo (const std::string& standIn, const std::string& input)
            {
                const std::string standInPath = Volumes / "sudo";
                {
                    std::ofstream file (standInPath);
                    file << standIn;
                }
                chmod (standInPath.c_str(), 0755);

                return Execute ("unshare", { "-m", "--propagation", "private", "--", "sh", "-c",
                    "mount --bind \"$1\" /usr/bin/sudo && exec runuser -u \"$2\" -- \"$3\" run size /dev/null",
                    "sh", standInPath, User.Name, Program }, input);
            }

            // The volumes of this test the core lists, with their slots and
            // auxiliary mounts; other volumes of the machine are none of its business.
            std::vector<std::string> MountedVolumes () const
            {
                std::vector<std::string> volumes;
                for (const SharedPtr<VolumeInfo>& volume : LinuxCore.GetMountedVolumes())
                {
                    if (Narrow (volume->Path).rfind (Volumes.GetPath() + "/", 0) == 0)
                        volumes.push_back (Narrow (volume->Path) + " slot " + std::to_string (volume->SlotNumber) + " at " + Narrow (volume->AuxMountPoint));
                }
                return volumes;
            }

            // The program's "mounted" line with the slot number taken out:
            // the first free slot depends on what else the machine has mounted.
            std::string WithoutSlot (const std::string& line) const
            {
                const std::string mounted = "mounted " + Mounts.GetMountPrefix();
                if (line.rfind (mounted, 0) != 0 || line.size() == mounted.size()
                    || line.find_first_not_of ("0123456789", mounted.size()) != std::string::npos)
                    return line;
                return mounted + "N";
            }

            // The user's processes, as "ps" lists them, waited for a few
            // seconds to end; empty when none is left.
            std::string UserProcesses () const
            {
                std::string processes;
                for (int attempt = 0; attempt < 50; ++attempt)
                {
                    try
                    {
                        processes = Process::Execute ("ps", { "-o", "pid=,args=", "-u", User.Name });
                    }
                    catch (const ExecutedProcessFailed&)
                    {
                        return std::string();      // none: ps ends with 1
                    }
                    Thread::Sleep (100);
                }
                return processes;
            }

            // Processes of the program still running, waited for a few seconds to end.
            std::vector<std::string> ProgramProcessesLeft () const
            {
                std::vector<std::string> left;
                for (int attempt = 0; attempt < 50; ++attempt)
                {
                    left.clear();
                    std::unique_ptr<DIR, DirectoryCloser> proc (opendir ("/proc"));
                    while (dirent* entry = readdir (proc.get()))
                    {
                        char target[4096];
                        const ssize_t length = readlink ((std::string ("/proc/") + entry->d_name + "/exe").c_str(), target, sizeof (target) - 1);
                        if (length > 0 && std::string (target, static_cast<size_t> (length)) == Program)
                            left.push_back (entry->d_name);
                    }
                    if (left.empty())
                        break;
                    Thread::Sleep (100);
                }
                return left;
            }

            static std::vector<std::string> Without (std::vector<std::string> lines, const std::string& prefix)
            {
                std::vector<std::string> kept;
                for (const std::string& line : lines)
                {
                    if (line.compare (0, prefix.size(), prefix) != 0)
                        kept.push_back (line);
                }
                return kept;
            }
        };
    }

    TEST_F (CoreServiceElevationTest, WithoutPasswordTheVolumeIsMountedListedAndDismounted)
    {
        const std::string volume = CreateExt4Volume ("volume.img");
        GiveToUser (volume);
        Mounts.Track (volume);
        Allow (true);

        ArgumentListWatch watch ({ Password });
        const std::vector<std::string> lines = RunAsUser ({ "run", "mount", volume }, Password + "\n");
        watch.Stop();

        ASSERT_EQ (4u, lines.size()) << ::testing::PrintToString (lines);
        EXPECT_EQ ("mounted " + Mounts.GetMountPrefix() + "N", WithoutSlot (lines[0]));
        EXPECT_NE (std::string::npos, lines[1].find ("nosuid")) << lines[1];
        EXPECT_NE (std::string::npos, lines[1].find ("nodev")) << lines[1];
        EXPECT_EQ ("listed 1", lines[2]);
        EXPECT_EQ ("dismounted", lines[3]);
        EXPECT_EQ (std::vector<std::string>(), MountedVolumes());
        EXPECT_EQ (std::vector<std::string>(), watch.Found);
        EXPECT_LT (0, watch.Scans.load());
        // The exit request reached the elevated copy too.
        EXPECT_EQ (std::vector<std::string>(), ProgramProcessesLeft());
    }

    TEST_F (CoreServiceElevationTest, WithTheRightPasswordTheUserIsAskedOnceAndNoSecretIsAnArgument)
    {
        const std::string volume = CreateExt4Volume ("volume.img");
        GiveToUser (volume);
        Mounts.Track (volume);
        Allow (false);

        ArgumentListWatch watch ({ Password, UserPassword });
        const std::vector<std::string> lines = RunAsUser ({ "run", "mount", volume }, Password + "\n" + UserPassword + "\n");
        watch.Stop();

        std::vector<std::string> shown = Without (lines, "options ");
        for (std::string& line : shown)
            line = WithoutSlot (line);
        EXPECT_EQ ((std::vector<std::string> { "prompt", "mounted " + Mounts.GetMountPrefix() + "N", "listed 1", "dismounted" }), shown)
            << ::testing::PrintToString (lines);
        EXPECT_EQ (std::vector<std::string>(), MountedVolumes());
        EXPECT_EQ (std::vector<std::string>(), watch.Found);
    }

    TEST_F (CoreServiceElevationTest, AWrongOrMissingPasswordIsElevationFailed)
    {
        const std::string volume = CreateExt4Volume ("volume.img");
        Mounts.Track (volume);
        Allow (false);

        EXPECT_EQ ((std::vector<std::string> { "prompt", "warning Varnholde::ElevationFailed", "prompt", "error Varnholde::ElevationFailed" }),
            RunAsUser ({ "run", "mount", volume }, Password + "\nnot the password\n"));
        EXPECT_EQ ((std::vector<std::string> { "prompt", "error Varnholde::ElevationFailed" }),
            RunAsUser ({ "run", "mount", volume }, Password + "\n"));
        EXPECT_EQ (std::vector<std::string>(), MountedVolumes());
    }

    // sudo's own refusal cannot change with another password: it ends the
    // elevation, and the user is not asked again.
    TEST_F (CoreServiceElevationTest, WithoutRightsTheRightPasswordEndsTheElevation)
    {
        const std::string volume = CreateExt4Volume ("volume.img");
        Mounts.Track (volume);
        DropIn.reset (new SudoersDropIn (Defaults()));

        EXPECT_EQ ((std::vector<std::string> { "prompt", "error Varnholde::ElevationRefused" }),
            RunAsUser ({ "run", "mount", volume }, Password + "\n" + UserPassword + "\n" + UserPassword + "\n"));
        EXPECT_EQ (std::vector<std::string>(), MountedVolumes());
    }

    namespace
    {
        std::vector<byte> VolumeRequest (bool dismount, const SharedPtr<VolumeInfo>& mounted, const std::string& otherDevice)
        {
            SharedPtr<VolumeInfo> forged (new VolumeInfo);
            forged->SlotNumber = mounted->SlotNumber;
            forged->Path = mounted->Path;
            forged->VirtualDevice = DevicePath (otherDevice);
            forged->LoopDevice = DevicePath (otherDevice);
            forged->AuxMountPoint = mounted->AuxMountPoint;
            forged->MountPoint = DirectoryPath (L"/etc");
            if (dismount)
                return SerializedBytes (DismountVolumeRequest (forged, true, false));
            return SerializedBytes (CheckFilesystemRequest (forged, true));
        }
    }

    TEST_F (CoreServiceElevationTest, ForgedRequestsToTheElevatedServiceAreRefusedAndChangeNothing)
    {
        const std::string volume = CreateExt4Volume ("volume.img");
        const std::string second = CreateExt4Volume ("second.img");
        const SharedPtr<VolumeInfo> mounted = Mount (volume, Password);
        LoopDevice spare (1 << 20);
        const std::string device = Narrow (mounted->VirtualDevice);
        // The node may keep an owner from an earlier user of the device; it gets it back.
        const uid_t deviceOwner = OwnerOf (device);
        const uid_t spareOwner = OwnerOf (spare.GetPath());
        const std::string foreign = Volumes / "foreign";
        std::ofstream (foreign) << "root's";
        const std::string marker = Volumes / "marker";
        // A link of the user's, in a directory of the user's, to a directory of root's.
        const std::string own = Volumes / "own";
        const std::string link = own + "/mount";
        mkdir (own.c_str(), 0755);
        ASSERT_EQ (0, chown (own.c_str(), User.Id, static_cast<gid_t> (-1)));
        ASSERT_EQ (0, symlink ("/etc", link.c_str()));
        ASSERT_EQ (0, lchown (link.c_str(), User.Id, static_cast<gid_t> (-1)));
        Allow (true);

        const std::string otherUsers = "error Varnholde::VolumeOfAnotherUser";
        const std::string noAccess = "error Varnholde::HostAccessDenied";
        const std::string notOwnDirectory = "error Varnholde::MountPointNotPermitted";
        const std::string notSent = "error Varnholde::RequestNotPermitted";
        const struct
        {
            const char* Name;
            std::vector<byte> Bytes;
            std::string Expected;
        } cases[] = {
            // No owner changes for a user.
            { "owner of a file", SerializedBytes (SetFileOwnerRequest (FilesystemPath (foreign), UserId (User.Id))), notSent },
            { "owner of the volume's device to another user", SerializedBytes (SetFileOwnerRequest (FilesystemPath (device), UserId (User.Id + 1))), notSent },
            { "owner of a device no volume uses", SerializedBytes (SetFileOwnerRequest (FilesystemPath (spare.GetPath()), UserId (User.Id))), notSent },
            { "size of a device path with shell characters", SerializedBytes (GetDeviceSizeRequest (DevicePath (device + "; touch " + marker))), noAccess },
            { "size of a command substitution", SerializedBytes (GetDeviceSizeRequest (DevicePath ("$(touch " + marker + ")"))), noAccess },
            { "sector size of a file", SerializedBytes (GetDeviceSectorSizeRequest (DevicePath (foreign))), noAccess },
            { "mount on /etc", MountRequest (second, Password, [] (MountOptions& o) { o.MountPoint.Reset (new DirectoryPath (L"/etc")); }), notOwnDirectory },
            { "mount out of the prefix", MountRequest (second, Password, [this] (MountOptions& o) {
                o.MountPoint.Reset (new DirectoryPath (StringConverter::ToWide (Mounts.GetMountPrefix() + "9/../../../../../etc"))); }), notOwnDirectory },
            { "mount on a link of the user's to a directory of root's", MountRequest (second, Password, [&link] (MountOptions& o) {
                o.MountPoint.Reset (new DirectoryPath (StringConverter::ToWide (link))); }), notOwnDirectory },
            { "mount with keyfiles", MountRequest (second, Password, [&foreign] (MountOptions& o) {
                o.Keyfiles.Reset (new KeyfileList { SharedPtr<Keyfile> (new Keyfile (FilePath (foreign))) }); }), "error Varnholde::RequestNotPermitted" },
            { "mount with a helper's filesystem type", MountRequest (second, Password, [] (MountOptions& o) { o.FilesystemType = L"fuse.sh"; }),
                "error Varnholde::FilesystemTypeNotPermitted" },
            { "dismount naming other devices", VolumeRequest (true, mounted, spare.GetPath()), otherUsers },
            // No command sends these for a user.
            { "check naming other devices", VolumeRequest (false, mounted, spare.GetPath()), notSent },
            { "dismount of a filesystem no volume has", SerializedBytes (DismountFilesystemRequest (DirectoryPath (Volumes.GetPath()), true)), notSent },
            // The volume is root's: what the user may do with a volume of its own is refused here.
            { "size of the volume's device", SerializedBytes (GetDeviceSizeRequest (DevicePath (device))), noAccess },
            { "owner of the volume's device to the user", SerializedBytes (SetFileOwnerRequest (FilesystemPath (device), UserId (User.Id))), notSent },
            { "owner of the volume's device back to root", SerializedBytes (SetFileOwnerRequest (FilesystemPath (device), UserId (0))), notSent },
            { "a filesystem made on the volume", SerializedBytes (CreateFilesystemRequest (mounted, CreatedFilesystemType::Ext4)), otherUsers },
        };

        std::vector<std::string> arguments { "forge" };
        std::vector<std::string> expected;
        for (size_t i = 0; i < sizeof (cases) / sizeof (cases[0]); ++i)
        {
            arguments.push_back (WriteForUser ("case" + std::to_string (i), cases[i].Bytes));
            expected.push_back (cases[i].Expected);
        }

        const std::vector<std::string> lines = RunAsUser (arguments, "");
        ASSERT_EQ (expected.size(), lines.size()) << ::testing::PrintToString (lines);
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ (expected[i], lines[i]) << cases[i].Name;

        EXPECT_EQ (0u, OwnerOf (foreign));
        EXPECT_EQ (0u, OwnerOf (device));
        EXPECT_EQ (spareOwner, OwnerOf (spare.GetPath()));
        EXPECT_EQ (0, chown (device.c_str(), deviceOwner, static_cast<gid_t> (-1)));
        EXPECT_NE (0, access (marker.c_str(), F_OK));
        EXPECT_FALSE (IsMountPoint ("/etc"));
        EXPECT_TRUE (Listed (volume));
        EXPECT_FALSE (Listed (second));
    }

    TEST_F (CoreServiceElevationTest, TruncatedAndOversizedStreamsEndTheElevatedServiceUnserved)
    {
        Allow (true);
        const std::vector<byte> whole = SerializedBytes (SetFileOwnerRequest (FilesystemPath (Volumes / "x"), UserId (User.Id)));
        const std::vector<byte> oversized = SerializedBytes (GetDeviceSizeRequest (DevicePath (std::wstring (2 << 20, L'a'))));

        EXPECT_EQ (std::vector<std::string> { "closed" },
            RunAsUser ({ "forge", WriteForUser ("truncated", std::vector<byte> (whole.begin(), whole.begin() + whole.size() / 2)) }, ""));
        EXPECT_EQ (std::vector<std::string> { "closed" }, RunAsUser ({ "forge", WriteForUser ("oversized", oversized) }, ""));
    }

    // A sudo that a signal ends is told as such, and is no question for a
    // password; nothing of it outlives the service process that started it.
    TEST_F (CoreServiceElevationTest, ASudoThatASignalEndsIsToldSoAndNoPasswordIsAsked)
    {
        EXPECT_EQ ((std::vector<std::string> { "error Varnholde::ElevationRefused" }),
            RunAsUserWithStandInSudo ("#!/bin/sh\nkill -SEGV $$\n", ""));
        EXPECT_EQ ("", UserProcesses());
    }

    // A sudo that needs no password but is slow to answer (a loaded machine,
    // a slow name service) is waited for: no password is asked.
    TEST_F (CoreServiceElevationTest, ASlowSudoIsWaitedForAndNoPasswordIsAsked)
    {
        const std::string slowSudo = "#!/bin/sh\n"
            "sleep 3\n"
            "while [ \"$1\" != -- ]; do shift; done; shift\n"
            "exec \"$@\"\n";

        // The request reaches the service, which the stand-in runs as the
        // user: its answer, not a question for a password, comes back.
        EXPECT_EQ ((std::vector<std::string> { "error Varnholde::HostAccessDenied" }), RunAsUserWithStandInSudo (slowSudo, ""));
    }

    // What sudo says before its prompt is no refusal: with the right
    // password the user is elevated and reads it as a warning, with a wrong
    // one the elevation fails as always. The stand-in runs the program as the
    // user, whose request is then answered (or refused) by that copy.
    TEST_F (CoreServiceElevationTest, WhatSudoSaysBeforeItsPromptIsAWarningAndThePasswordStillDecides)
    {
        const struct
        {
            const char* Name;
            const char* Preamble;
            std::vector<std::string> Said;
        } cases[] = {
            { "a warning", "echo 'sudo: unable to resolve host nowhere: Name or service not known' >&2",
                { "| sudo: unable to resolve host nowhere: Name or service not known" } },
            { "a lecture", "printf '\\nWe trust you have received the usual lecture.\\n\\n    #1) Respect the privacy of others.\\n"
                "    #2) Think before you type.\\n\\n' >&2",
                { "| ", "| We trust you have received the usual lecture.", "| ", "|     #1) Respect the privacy of others.",
                    "|     #2) Think before you type.", "| " } },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.Name);
            const std::string standIn = SudoStandInScript (c.Preamble, "right password", "exec \"$@\"");

            const std::vector<std::string> elevated = RunAsUserWithStandInSudo (standIn, "right password\n");
            std::vector<std::string> expected { "prompt", "warning Varnholde::ElevationWarning" };
            expected.insert (expected.end(), c.Said.begin(), c.Said.end());
            ASSERT_EQ (expected.size() + 1, elevated.size()) << ::testing::PrintToString (elevated);
            EXPECT_EQ (expected, std::vector<std::string> (elevated.begin(), elevated.end() - 1));
            EXPECT_NE ("error Varnholde::ElevationFailed", elevated.back());

            EXPECT_EQ ((std::vector<std::string> { "prompt", "warning Varnholde::ElevationFailed", "prompt", "error Varnholde::ElevationFailed" }),
                RunAsUserWithStandInSudo (standIn, "wrong password\n"));
        }
    }

    // The fault as users met it, with the real sudo: on a machine whose host
    // name does not resolve, sudo warns before it asks. The run gets a host
    // name of its own (a UTS namespace) that the only name source it
    // consults, the host table (bound over in a mount namespace), lacks.
    TEST_F (CoreServiceElevationTest, WhereTheHostNameDoesNotResolveTheRightPasswordElevatesAndSudoWarningIsShown)
    {
        Allow (false);
        const std::string nameSources = Volumes / "nsswitch.conf";
        std::ofstream (nameSources) << "passwd: files\ngroup: files\nshadow: files\nhosts: files\n";
        chmod (nameSources.c_str(), 0644);

        const std::vector<std::string> lines = Execute ("unshare", { "-m", "-u", "--propagation", "private", "--", "sh", "-c",
            "mount --bind \"$1\" /etc/nsswitch.conf && hostname varnholde-nowhere && exec runuser -u \"$2\" -- \"$3\" run size /dev/null",
            "sh", nameSources, User.Name, Program }, UserPassword + "\n");

        ASSERT_LE (4u, lines.size()) << ::testing::PrintToString (lines);
        EXPECT_EQ ("prompt", lines[0]);
        EXPECT_EQ ("warning Varnholde::ElevationWarning", lines[1]);
        EXPECT_EQ (0u, lines[2].find ("| sudo: unable to resolve host varnholde-nowhere")) << lines[2];
        EXPECT_NE ("error Varnholde::ElevationFailed", lines.back());
    }

    // Forged requests of a user who may run only the core service through
    // sudo: each way found to root or to another user's volume is refused
    // with its own reason and changes nothing; the user's own volume, in a
    // directory of its own, still mounts.
    TEST_F (CoreServiceElevationTest, AUserReachesOnlyWhatIsItsOwn)
    {
        const std::string victim = CreateExt4Volume ("victim.img");
        const std::string& home = Home;
        const std::string closed = Volumes / "closed";
        chmod (home.c_str(), 0700);
        mkdir (closed.c_str(), 0700);
        const std::string own = CreateUserVolume ("own.img");
        const std::string secret = CreateExt4Volume ("closed/secret.img");
        // A filesystem of a type the kernel would parse but the service does not mount for users.
        const std::string minix = CreateVolume ("home/minix.img");
        {
            const SharedPtr<VolumeInfo> mounted = Mount (minix, Password, true);
            Process::Execute ("mkfs.minix", { "--", Narrow (mounted->VirtualDevice) });
            Dismount (mounted);
        }
        GiveToUser (minix);
        Mounts.Track (minix);
        // Mounted by root, after the volumes above are made: their making expects nothing else mounted.
        const SharedPtr<VolumeInfo> victimMounted = Mount (victim, Password);
        const std::string victimDevice = Narrow (victimMounted->VirtualDevice);
        const std::string victimMountPoint = Narrow (victimMounted->MountPoint);
        const uid_t victimDeviceOwner = OwnerOf (victimDevice);
        const std::string mountPoint = home + "/mnt";
        mkdir (mountPoint.c_str(), 0700);
        GiveToUser (mountPoint);

        LoopDevice rootOnly (1 << 20);
        LoopDevice lent (1 << 20);
        const uid_t lentOwner = OwnerOf (lent.GetPath());
        ASSERT_EQ (0, chmod (rootOnly.GetPath().c_str(), 0600));
        GiveToUser (lent.GetPath());
        Allow (true);

        const std::string optionRefused = "error Varnholde::MountOptionNotPermitted";
        const std::string noAccess = "error Varnholde::HostAccessDenied";
        const std::string otherUsers = "error Varnholde::VolumeOfAnotherUser";
        const std::string notSent = "error Varnholde::RequestNotPermitted";
        const struct
        {
            const char* Name;
            std::vector<byte> Bytes;
            std::string Expected;
        } cases[] = {
            // 1: options that would undo nosuid and nodev, widen the mount or steer mount(8).
            { "an open quote", UserMountRequest (own, Password, mountPoint, "ext4", "x-a=\""), optionRefused },
            { "suid", UserMountRequest (own, Password, mountPoint, "ext4", "noatime,suid"), optionRefused },
            { "dev", UserMountRequest (own, Password, mountPoint, "ext4", "dev"), optionRefused },
            { "defaults", UserMountRequest (own, Password, mountPoint, "ext4", "defaults"), optionRefused },
            { "remount", UserMountRequest (own, Password, mountPoint, "ext4", "remount"), optionRefused },
            { "bind", UserMountRequest (own, Password, mountPoint, "ext4", "bind"), optionRefused },
            { "X-mount.mkdir", UserMountRequest (own, Password, mountPoint, "ext4", "X-mount.mkdir"), optionRefused },
            { "context", UserMountRequest (own, Password, mountPoint, "ext4", "context=system_u:object_r:tmp_t"), optionRefused },
            { "a backslash", UserMountRequest (own, Password, mountPoint, "ext4", "umask=0\\,suid"), optionRefused },
            { "another user's id", UserMountRequest (own, Password, mountPoint, "vfat", "uid=0"), optionRefused },
            // 2: another user's decrypted device handed over.
            { "owner of root's volume device", SerializedBytes (SetFileOwnerRequest (FilesystemPath (victimDevice), UserId (User.Id))), notSent },
            // 3: hosts the user cannot open, all refused alike.
            { "a root-only container", UserMountRequest (secret, Password, mountPoint, "ext4", ""), noAccess },
            { "a missing container", UserMountRequest (closed + "/none.img", Password, mountPoint, "ext4", ""), noAccess },
            { "a directory", UserMountRequest (closed, Password, mountPoint, "ext4", ""), noAccess },
            { "a root-only device", UserMountRequest (rootOnly.GetPath(), Password, mountPoint, "ext4", ""), noAccess },
            { "size of a root-only device", SerializedBytes (GetDeviceSizeRequest (DevicePath (rootOnly.GetPath()))), noAccess },
            // 4: another user's mounts ended.
            { "dismount of root's volume", SerializedBytes (DismountVolumeRequest (victimMounted, true, false)), otherUsers },
            { "unmount of root's volume", SerializedBytes (DismountFilesystemRequest (victimMounted->MountPoint, true)), notSent },
            { "check of root's volume", SerializedBytes (CheckFilesystemRequest (victimMounted, true)), notSent },
            // 5: no type named, a type the service does not mount found.
            { "a minix filesystem", UserMountRequest (minix, Password, mountPoint, "", ""), "error Varnholde::FilesystemTypeNotPermitted" },
            // 6: a class outside the table: none that no command sends for a user.
            { "a plain request", SerializedBytes (CoreServiceRequest()), notSent },
            { "the host devices", SerializedBytes (GetHostDevicesRequest (true)), notSent },
            // What the user may do.
            { "size of a device the user may read", SerializedBytes (GetDeviceSizeRequest (DevicePath (lent.GetPath()))),
                "reply Varnholde::GetDeviceSizeResponse" },
            { "the user's volume in its own directory", UserMountRequest (own, Password, mountPoint, "ext4", "noatime"),
                "reply Varnholde::MountVolumeResponse" },
        };

        std::vector<std::string> arguments { "forge" };
        for (size_t i = 0; i < sizeof (cases) / sizeof (cases[0]); ++i)
            arguments.push_back (WriteForUser ("case" + std::to_string (i), cases[i].Bytes));

        const std::vector<std::string> lines = RunAsUser (arguments, "");
        ASSERT_EQ (sizeof (cases) / sizeof (cases[0]), lines.size()) << ::testing::PrintToString (lines);
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ (cases[i].Expected, lines[i]) << cases[i].Name;

        // The victim is untouched: still mounted, its device still root's.
        EXPECT_TRUE (Listed (victim));
        EXPECT_TRUE (IsMountPoint (victimMountPoint));
        EXPECT_EQ (victimDeviceOwner, OwnerOf (victimDevice));
        EXPECT_FALSE (Listed (secret));
        EXPECT_FALSE (Listed (minix));
        EXPECT_EQ (0, chown (lent.GetPath().c_str(), lentOwner, static_cast<gid_t> (-1)));

        // Only the last mount was made, with the options the user may have and nosuid and nodev.
        const SharedPtr<VolumeInfo> ownMounted = Listed (own);
        ASSERT_TRUE (ownMounted);
        EXPECT_EQ (mountPoint, Narrow (ownMounted->MountPoint));
        const std::vector<std::string> options = StringConverter::Split (MountOptionsOf (mountPoint), ",");
        for (const char* option : { "nosuid", "nodev", "noatime" })
            EXPECT_NE (options.end(), std::find (options.begin(), options.end(), option)) << MountOptionsOf (mountPoint);
        LinuxCore.DismountVolume (ownMounted);
        EXPECT_FALSE (IsMountPoint (mountPoint));
    }
}

