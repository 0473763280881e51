// The core service elevated for real: a user the test creates runs the
// program, which starts its elevated copy through sudo under a sudoers
// drop-in of the test's own. Volumes are mounted, listed and dismounted
// through it; forged requests sent straight to the elevated copy are
// refused without a change; slow and silent elevations come from a
// stand-in sudo bound over the real one in a private mount namespace.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/service/CoreServiceRequest.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/Process.h"
#include "platform/Thread.h"
#include "tests/core/WireBytes.h"
#include "tests/core/mount/CoreMountFixture.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/SudoersDropIn.h"
#include "tests/support/TestUser.h"

namespace Varnholde
{
    namespace
    {
        const std::string UserPassword = "user's own password 42";

        std::string Dirname (const std::string& path)
        {
            return path.substr (0, path.rfind ('/'));
        }

        std::string OwnDirectory ()
        {
            char path[4096];
            const ssize_t length = readlink ("/proc/self/exe", path, sizeof (path) - 1);
            return length > 0 ? Dirname (std::string (path, static_cast<size_t> (length))) : std::string();
        }

        std::unique_ptr<Buffer> BufferOf (const std::string& text)
        {
            std::unique_ptr<Buffer> buffer (new Buffer (text.size()));
            if (!text.empty())
                buffer->CopyFrom (ConstBufferPtr (reinterpret_cast<const byte*> (text.data()), text.size()));
            return buffer;
        }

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

        class CoreServiceElevationTest : public CoreMountTest
        {
        protected:
            CoreServiceElevationTest () : Program (OwnDirectory() + "/core_service_test_program")
            {
                // The user's process reads the control files of the volumes under the test's own TMPDIR.
                for (const std::string& directory : { Mounts.GetTempDirectory(), Dirname (Mounts.GetTempDirectory()), Volumes.GetPath() })
                    chmod (directory.c_str(), 0711);
            }

            // Defaults that keep each case on its own: no remembered
            // password, no lecture, and the test's own directories in the
            // elevated copy. TMPDIR comes from a file: the C library drops
            // it from the environment of a set-user-id program such as sudo.
            std::string Defaults () const
            {
                const std::string environment = Volumes / "sudo-environment";
                std::ofstream (environment) << "TMPDIR=" << Mounts.GetTempDirectory() << "\n";
                return "Defaults:" + User.Name + " env_keep += \"VARNHOLDE_MOUNT_PREFIX\", env_file=" + environment
                    + ", timestamp_timeout=0, lecture=never\n";
            }

            void Allow (bool withoutPassword)
            {
                DropIn.reset (new SudoersDropIn (Defaults() + User.Name + " ALL=(root) " + (withoutPassword ? "NOPASSWD: " : "")
                    + Program + " --core-service\n"));
            }

            // The program's lines as the user, fed with the input given.
            std::vector<std::string> RunAsUser (const std::vector<std::string>& arguments, const std::string& input)
            {
                std::list<std::string> command { "-u", User.Name, "--", Program };
                command.insert (command.end(), arguments.begin(), arguments.end());
                return Execute ("runuser", command, input);
            }

            static std::vector<std::string> Execute (const std::string& program, const std::list<std::string>& arguments, const std::string& input)
            {
                const std::unique_ptr<Buffer> inputData = input.empty() ? nullptr : BufferOf (input);
                return Lines (Process::Execute (program, arguments, 60000, nullptr, inputData.get()));
            }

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

            // Files the user may read.
            std::string WriteForUser (const std::string& name, const std::vector<byte>& bytes)
            {
                const std::string path = Volumes / name;
                std::ofstream (path, std::ios::binary).write (reinterpret_cast<const char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));
                chmod (path.c_str(), 0644);
                return path;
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

            static std::vector<std::string> Lines (const std::string& text)
            {
                std::vector<std::string> lines;
                std::istringstream stream (text);
                for (std::string line; std::getline (stream, line);)
                    lines.push_back (line);
                return lines;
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

            const std::string Program;
            TestUser User { UserPassword };
            std::unique_ptr<SudoersDropIn> DropIn;
        };
    }

    TEST_F (CoreServiceElevationTest, WithoutPasswordTheVolumeIsMountedListedAndDismounted)
    {
        const std::string volume = CreateExt4Volume ("volume.img");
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

    TEST_F (CoreServiceElevationTest, WithoutRightsEvenTheRightPasswordIsElevationFailed)
    {
        const std::string volume = CreateExt4Volume ("volume.img");
        Mounts.Track (volume);
        DropIn.reset (new SudoersDropIn (Defaults()));

        EXPECT_EQ ((std::vector<std::string> { "prompt", "warning Varnholde::ElevationFailed", "prompt", "error Varnholde::ElevationFailed" }),
            RunAsUser ({ "run", "mount", volume }, Password + "\n" + UserPassword + "\n"));
        EXPECT_EQ (std::vector<std::string>(), MountedVolumes());
    }

    namespace
    {
        std::vector<byte> MountRequest (const std::string& volume, const std::string& password, const std::function<void (MountOptions&)>& forge)
        {
            MountOptions options;
            options.Path.Reset (new VolumePath (StringConverter::ToWide (volume)));
            options.Password = PasswordOf (password);
            forge (options);
            MountVolumeRequest request (&options);
            return SerializedBytes (request);
        }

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

        bool IsMountPoint (const std::string& directory)
        {
            std::ifstream table ("/proc/mounts");
            std::string device, mountPoint, rest;
            while (table >> device >> mountPoint && std::getline (table, rest))
            {
                if (mountPoint == directory)
                    return true;
            }
            return false;
        }

        uid_t OwnerOf (const std::string& path)
        {
            struct stat status;
            return stat (path.c_str(), &status) == 0 ? status.st_uid : static_cast<uid_t> (-1);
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
        // The user's directory inside another of the user's, which the user can rename.
        const std::string movable = Volumes / "own/mount";
        for (const std::string& directory : { Volumes / "own", movable })
        {
            mkdir (directory.c_str(), 0755);
            ASSERT_EQ (0, chown (directory.c_str(), User.Id, static_cast<gid_t> (-1)));
        }
        Allow (true);

        const std::string refused = "error Varnholde::ParameterIncorrect";
        const struct
        {
            const char* Name;
            std::vector<byte> Bytes;
            std::string Expected;
        } cases[] = {
            { "owner of a file", SerializedBytes (SetFileOwnerRequest (FilesystemPath (foreign), UserId (User.Id))), refused },
            { "owner of the volume's device to another user", SerializedBytes (SetFileOwnerRequest (FilesystemPath (device), UserId (User.Id + 1))), refused },
            { "owner of a device no volume uses", SerializedBytes (SetFileOwnerRequest (FilesystemPath (spare.GetPath()), UserId (User.Id))), refused },
            { "size of a device path with shell characters", SerializedBytes (GetDeviceSizeRequest (DevicePath (device + "; touch " + marker))), refused },
            { "size of a command substitution", SerializedBytes (GetDeviceSizeRequest (DevicePath ("$(touch " + marker + ")"))), refused },
            { "size of a file", SerializedBytes (GetDeviceSectorSizeRequest (DevicePath (foreign))), refused },
            { "mount on /etc", MountRequest (second, Password, [] (MountOptions& o) { o.MountPoint.Reset (new DirectoryPath (L"/etc")); }), refused },
            { "mount out of the prefix", MountRequest (second, Password, [this] (MountOptions& o) {
                o.MountPoint.Reset (new DirectoryPath (StringConverter::ToWide (Mounts.GetMountPrefix() + "9/../../../../../etc"))); }), refused },
            { "mount on a directory the user can move", MountRequest (second, Password, [&movable] (MountOptions& o) {
                o.MountPoint.Reset (new DirectoryPath (StringConverter::ToWide (movable))); }), refused },
            { "mount with keyfiles", MountRequest (second, Password, [&foreign] (MountOptions& o) {
                o.Keyfiles.Reset (new KeyfileList { SharedPtr<Keyfile> (new Keyfile (FilePath (foreign))) }); }), refused },
            { "mount with a helper's filesystem type", MountRequest (second, Password, [] (MountOptions& o) { o.FilesystemType = L"fuse.sh"; }), refused },
            { "dismount naming other devices", VolumeRequest (true, mounted, spare.GetPath()), refused },
            { "check naming other devices", VolumeRequest (false, mounted, spare.GetPath()), refused },
            { "dismount of a filesystem no volume has", SerializedBytes (DismountFilesystemRequest (DirectoryPath (Volumes.GetPath()), true)), refused },
            // What the user may do still works in the same session.
            { "size of the volume's device", SerializedBytes (GetDeviceSizeRequest (DevicePath (device))), "reply Varnholde::GetDeviceSizeResponse" },
            { "owner of the volume's device to the user", SerializedBytes (SetFileOwnerRequest (FilesystemPath (device), UserId (User.Id))), "reply Varnholde::SetFileOwnerResponse" },
            { "owner of the volume's device back to root", SerializedBytes (SetFileOwnerRequest (FilesystemPath (device), UserId (0))), "reply Varnholde::SetFileOwnerResponse" },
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

    TEST_F (CoreServiceElevationTest, ASilentSudoIsElevationFailed)
    {
        EXPECT_EQ ((std::vector<std::string> { "prompt", "error Varnholde::ElevationFailed" }),
            RunAsUserWithStandInSudo ("#!/bin/sh\nexec sleep 30\n", ""));
        // The silent sudo does not outlive the service process that started it.
        EXPECT_EQ ("", UserProcesses());
    }

    TEST_F (CoreServiceElevationTest, ASudoThatSucceedsOnlyAfterItsTimeLimitIsElevationFailed)
    {
        // The probe ("-n") and the password line are both answered late; then the program runs.
        const std::string lateSudo = "#!/bin/sh\n"
            "if [ \"$1\" = -n ]; then sleep 2; else read line; sleep 7; fi\n"
            "while [ \"$1\" != -- ]; do shift; done; shift\n"
            "exec \"$@\"\n";

        EXPECT_EQ ((std::vector<std::string> { "prompt", "warning Varnholde::ElevationFailed", "prompt", "error Varnholde::ElevationFailed" }),
            RunAsUserWithStandInSudo (lateSudo, "any password\n"));
    }
}
