/*
 * Builds a small encrypted container in a child process, opens it in the test process and serves
 * it through FuseService::Mount, so tests can drive the FUSE server and its watcher directly. The
 * constructor runs in a fixed order: make the host, open the volume, create the mount point,
 * snapshot the existing children, mount, then find the two served processes by what they hold
 * open. Subreaper is the first member built, so the orphaned server and watcher become children of
 * the test process, which lets CleanUp reap every child that appeared after the snapshot. The seed
 * ties the container to GetMasterKey: both replay the same SeededRandom sequence.
 */
#include "tests/support/mount/ServedVolume.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/CoreLinux.h"
#include "core/fuse/FuseService.h"
#include "platform/Process.h"
#include "platform/ProcessStartup.h"
#include "tests/support/ChildWait.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/SeededRandom.h"
#include "tests/volume/VolumeHost.h"
#include "tests/volume/VolumeOpening.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/EncryptionThreadPool.h"
#include "volume/Pkcs5Kdf.h"

namespace Varnholde
{
    namespace
    {
        // Both headers are written under this password and the constructor opens with it, so the
        // two must stay equal.
        const std::string Password = "served volume password";
        // What the watcher of a served volume dismounts through.
        CoreLinux WatcherCore;
        // The second generation's normal data area lies between two pairs
        // of header areas.
        const uint64_t DataAreaStart = 131072;
        // Applied to the server and to the watcher separately, so WaitForEnd can take up to 40
        // seconds.
        const int ProcessEndTimeout = 20000;     // milliseconds

        // Each volume a key of its own, so that the keys of earlier volumes,
        // left anywhere in the test process, do not count for a later one.
        std::atomic<uint64_t> NextSeed (0x5345525645440000);

        // The parent's id from /proc/<id>/stat; 0 for a process gone meanwhile.
        pid_t GetParent (pid_t process)
        {
            std::ifstream statFile ("/proc/" + std::to_string (process) + "/stat");
            std::string stat;
            if (!std::getline (statFile, stat))
                return 0;

            // The command name sits in parentheses and may itself hold spaces or ')', so the last
            // ')' marks its end.
            const size_t commandEnd = stat.rfind (')');
            if (commandEnd == std::string::npos)
                return 0;

            // Skipping two characters drops the ')' and the space; field 3 is the state letter,
            // field 4 the parent id.
            std::istringstream fields (stat.substr (commandEnd + 2));
            char state;
            pid_t parent = 0;
            // If reading fails, parent stays 0, which never equals the test process's id.
            fields >> state >> parent;
            return parent;
        }

        std::unique_ptr<EnvironmentVariable> SetOrRemove (const std::string& name, const std::optional<std::string>& value)
        {
            // A present value sets the variable and an absent one removes it, matching
            // ServedVolumeOptions' rule for SUDO_UID and SUDO_GID.
            return std::unique_ptr<EnvironmentVariable> (value ? new EnvironmentVariable (name, *value) : new EnvironmentVariable (name));
        }
    }

    ChildSubreaper::ChildSubreaper () : PreviousSetting (0)
    {
        // The old setting is read first so the destructor can put it back; if setting fails, the
        // object is not built and nothing was changed.
        if (prctl (PR_GET_CHILD_SUBREAPER, &PreviousSetting) != 0 || prctl (PR_SET_CHILD_SUBREAPER, 1) != 0)
            throw std::runtime_error (std::string ("PR_SET_CHILD_SUBREAPER: ") + std::strerror (errno));
    }

    ChildSubreaper::~ChildSubreaper ()
    {
        // Restores rather than clears, in case the process was a subreaper already; a failure here
        // is ignored.
        prctl (PR_SET_CHILD_SUBREAPER, PreviousSetting);
    }

    std::set<pid_t> ChildSubreaper::GetChildren ()
    {
        std::set<pid_t> children;
        std::error_code error;
        // An unreadable /proc sets error and yields no entries, so the set comes back empty
        // instead of throwing.
        for (const auto& entry : std::filesystem::directory_iterator ("/proc", error))
        {
            const std::string name = entry.path().filename().string();
            // Only all-digit entries under /proc are processes; names such as self are skipped.
            if (name.find_first_not_of ("0123456789") != std::string::npos)
                continue;

            const pid_t process = static_cast<pid_t> (std::stol (name));
            // A process gone between listing and reading its stat yields parent 0 and is left out.
            if (GetParent (process) == getpid())
                children.insert (process);
        }
        return children;
    }

    // NextSeed++ hands each ServedVolume a distinct seed, so two volumes in one test run never
    // share a master key.
    ServedVolume::ServedVolume (const ServedVolumeOptions& options)
        : Options (options), Seed (NextSeed++), HostPath (Directory / "volume.img"), MountPoint (Directory / "aux"), Mounted (false)
    {
        InitializeProcess();

        // Threads do not survive the fork: a server would see the pool
        // running without its workers, and wait for them for ever.
        if (EncryptionThreadPool::IsRunning())
            throw std::runtime_error ("the encryption thread pool runs in the test process; stop it before serving a volume");

        // The host is made before anything is opened, so the file exists with its headers when
        // Open reads it.
        MakeHost();

        OpenVolume.Reset (new Volume);
        // Opens with the headers MakeHost wrote and the same password, with no keyfiles and the
        // protection option as given.
        OpenVolume->Open (VolumePath (FilesystemPath (HostPath)), false, PasswordOf (Password), SharedPtr<KeyfileList>(), Options.Protection);

        // An existing directory makes this throw, before any process is forked.
        if (mkdir (MountPoint.c_str(), 0700) != 0)
            throw std::runtime_error ("mkdir " + MountPoint + ": " + std::strerror (errno));

        // Taken before mounting so that CleanUp reaps only the children the mount added, not ones
        // the test already had.
        ChildrenBefore = ChildSubreaper::GetChildren();
        try
        {
            {
                // The two objects live only for this block around Mount, so the server starts with
                // the variables as the options say.
                const std::unique_ptr<EnvironmentVariable> sudoUserId = SetOrRemove ("SUDO_UID", Options.SudoUserId);
                const std::unique_ptr<EnvironmentVariable> sudoGroupId = SetOrRemove ("SUDO_GID", Options.SudoGroupId);
                FuseService::Mount (WatcherCore, OpenVolume, Options.SlotNumber, MountPoint);
                // Set right after Mount returns so that a failure below still unmounts in CleanUp.
                Mounted = true;
            }

            // Found by the open host file and its pipes, not by name; the parent check then
            // confirms the subreaper made both children of this process.
            Processes = VolumeProcesses::Find (HostPath);
            if (!Processes.Server || !Processes.Watcher || GetParent (Processes.Server.Id) != getpid() || GetParent (Processes.Watcher.Id) != getpid())
                throw std::runtime_error ("the server and the watcher of " + MountPoint + " are not both children of the test process");
        }
        catch (...)
        {
            // No destructor runs for a constructor that throws.
            CleanUp();
            // Rethrown after cleanup so the caller sees the original failure.
            throw;
        }
    }

    ServedVolume::~ServedVolume ()
    {
        CleanUp();
    }

    Bytes ServedVolume::GetMasterKey () const
    {
        // The data key is the first 64 bytes MakeHost draws from the same seed, so this reproduces
        // it without storing it; any draw placed before it in MakeHost would change the result.
        SeededRandom random (Seed);
        return random.Bytes (64);
    }

    void ServedVolume::MakeHost () const
    {
        // A child writes the container so that the random sequence holding the key, and every copy
        // of the key, stays out of the test process's memory.
        const pid_t maker = fork();
        if (maker == -1)
            throw std::runtime_error (std::string ("fork: ") + std::strerror (errno));

        if (maker == 0)
        {
            try
            {
                SeededRandom random (Seed);
                HeaderFields fields;
                fields.DataKey = random.Bytes (64);
                fields.EncryptedAreaStart = DataAreaStart;
                // With HostSize 4194304, the data area is 4194304 - 2 * 131072 = 3932160 bytes,
                // starting at 131072.
                fields.VolumeDataSize = fields.EncryptedAreaLength = HostSize - 2 * DataAreaStart;
                fields.SectorSize = SectorSize;

                // Random ciphertext everywhere: any range decrypts to bytes of its own.
                VolumeHost host (HostPath, HostSize);
                host.Write (0, random.Bytes (HostSize));
                host.WriteHeader (0, fields, 65536, Password, Pkcs5HmacStribog(), GOST(), random.Bytes (64));
                host.WriteHeader (-131072, fields, 65536, Password, Pkcs5HmacStribog(), GOST(), random.Bytes (64));
                // _exit skips atexit handlers and static destructors, so the child runs none of
                // the test process's teardown.
                _exit (0);
            }
            catch (...)
            {
                // Any exception becomes exit status 1, which the parent reports as a failure to
                // make the volume.
                _exit (1);
            }
        }

        int status = 0;
        // Retried while a signal interrupts the wait.
        while (waitpid (maker, &status, 0) == -1 && errno == EINTR)
        {
        }
        // Death by a signal and a non-zero exit both count as failure.
        if (!WIFEXITED (status) || WEXITSTATUS (status) != 0)
            throw std::runtime_error ("the volume " + HostPath + " could not be made");
    }

    void ServedVolume::Unmount ()
    {
        Process::Execute ("umount", { "--", MountPoint });
        // Cleared only after the command returns, so if it throws, the destructor still tries to
        // unmount.
        Mounted = false;
    }

    ServedVolume::Ending ServedVolume::WaitForEnd ()
    {
        Ending ending;
        // The server is waited for first since it ends with the unmount and the watcher follows
        // it; each wait has its own timeout.
        ending.ServerStatus = WaitForChild (Processes.Server.Id, ProcessEndTimeout);
        ending.WatcherStatus = WaitForChild (Processes.Watcher.Id, ProcessEndTimeout);
        return ending;
    }

    void ServedVolume::CleanUp ()
    {
        if (Mounted)
        {
            try
            {
                Process::Execute ("umount", { "--", MountPoint });
            }
            catch (const std::exception&)
            {
                // A server that hangs keeps its mount busy; a dead one's
                // mount goes lazily.
                ADD_FAILURE() << "the served volume on " << MountPoint << " did not unmount; its server is killed";
                Processes.Server.Kill();
                try
                {
                    // --lazy detaches the mount now and completes once nothing uses it, so it goes
                    // even while the killed server's mount is still busy.
                    Process::Execute ("umount", { "--lazy", "--", MountPoint });
                }
                catch (const std::exception& e)
                {
                    ADD_FAILURE() << "cannot unmount " << MountPoint << ": " << e.what();
                }
            }
            // Cleared even when both unmounts failed, so a later CleanUp does not try again.
            Mounted = false;
        }

        // Every child that came with the mount: the server and the watcher,
        // or whatever is left of a mount that failed.
        for (pid_t child : ChildSubreaper::GetChildren())
        {
            // Children that predate the constructor belong to the test, not to this volume.
            if (ChildrenBefore.count (child) != 0)
                continue;

            // Each child gets up to 20 seconds before it is killed; -1 means it had to be killed.
            if (WaitForChildOrKill (child, ProcessEndTimeout) == -1)
                ADD_FAILURE() << "process " << child << " of the served volume on " << MountPoint << " did not end; it was killed";
        }
    }
}
