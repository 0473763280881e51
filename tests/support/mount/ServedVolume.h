#ifndef VARNHOLDE_TESTS_SUPPORT_MOUNT_SERVEDVOLUME_H
#define VARNHOLDE_TESTS_SUPPORT_MOUNT_SERVEDVOLUME_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/SharedPtr.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/mount/VolumeProcesses.h"
#include "volume/Volume.h"
#include "volume/VolumeProtection.h"
#include "volume/VolumeSlot.h"

namespace Varnholde
{
    // Makes the test process, while the object lives, the reaper of the
    // descendants that lose their parent. The FUSE server and its watcher
    // do as soon as FuseService::Mount returns: the process that forked them
    // ends then. They become children of the test process, which can wait
    // for them and see how they ended (waitpid) until it has reaped them.
    class ChildSubreaper
    {
    public:
        ChildSubreaper ();
        ChildSubreaper (const ChildSubreaper&) = delete;
        ChildSubreaper& operator= (const ChildSubreaper&) = delete;
        ~ChildSubreaper ();

        // The children of this process now, from /proc.
        static std::set<pid_t> GetChildren ();

    private:
        int PreviousSetting;
    };

    struct ServedVolumeOptions
    {
        VolumeProtection::Enum Protection = VolumeProtection::None;
        VolumeSlotNumber SlotNumber = 7;
        // SUDO_UID and SUDO_GID in the environment the server starts with;
        // absent ones are removed.
        std::optional<std::string> SudoUserId;
        std::optional<std::string> SudoGroupId;
    };

    // A volume served by a FUSE server of its own, for tests of the service
    // itself, without the rest of the mount: a container of 4 MiB (a normal
    // second-generation volume, 512-byte sectors, GOST 28147-89) made in a
    // temporary directory, opened through the volume layer in the test
    // process, and mounted with FuseService::Mount on a directory beside it.
    //
    // The container is written by a child process, from a seed of its own:
    // neither its master key nor a copy of it enters the test process (nor,
    // through it, the server or the watcher) except inside the opened
    // volume, so a test can look for the key in a process's memory.
    //
    // The server and the watcher are the test process's children (see
    // ChildSubreaper); VolumeProcesses finds them. The test process must not
    // run the encryption thread pool meanwhile (its workers would be missing
    // in the forked server). The destructor unmounts what is still mounted and
    // waits for both, also after a failed test; one that does not end in
    // time is killed, which fails the test.
    //     ServedVolume served;
    //     int fd = open (served.GetImagePath().c_str(), O_RDONLY);
    //     served.Unmount();
    //     ServedVolume::Ending ending = served.WaitForEnd();
    class ServedVolume
    {
    public:
        // How the two processes ended: their wait statuses, -1 for one that
        // did not end in time.
        struct Ending
        {
            int ServerStatus;
            int WatcherStatus;
        };

        explicit ServedVolume (const ServedVolumeOptions& options = ServedVolumeOptions());
        ServedVolume (const ServedVolume&) = delete;
        ServedVolume& operator= (const ServedVolume&) = delete;
        ~ServedVolume ();

        // Runs "umount" on the mount point, which ends the server, and with
        // it the watcher.
        void Unmount ();
        // Waits for the server and then the watcher to end.
        Ending WaitForEnd ();

        const std::string& GetHostPath () const { return HostPath; }
        const std::string& GetMountPoint () const { return MountPoint; }
        std::string GetImagePath () const { return MountPoint + "/volume"; }
        std::string GetControlPath () const { return MountPoint + "/control"; }
        const ServedVolumeOptions& GetOptions () const { return Options; }
        // The volume as the test process opened it and handed it to the server.
        SharedPtr<Volume> GetVolume () const { return OpenVolume; }
        const VolumeProcesses& GetProcesses () const { return Processes; }
        // The data area's master key, made again from the seed: the
        // algorithm's key, then the XTS key, 32 bytes each.
        Bytes GetMasterKey () const;

        static constexpr uint64_t HostSize = 4 << 20;
        static constexpr uint32_t SectorSize = 512;

    private:
        void MakeHost () const;
        void CleanUp ();

        ChildSubreaper Subreaper;
        TemporaryDirectory Directory;
        const ServedVolumeOptions Options;
        const uint64_t Seed;
        const std::string HostPath;
        const std::string MountPoint;
        SharedPtr<Volume> OpenVolume;
        std::set<pid_t> ChildrenBefore;
        bool Mounted;
        VolumeProcesses Processes;
    };
}

#endif
