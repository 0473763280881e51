#ifndef VARNHOLDE_TESTS_SUPPORT_MOUNT_MOUNTEDVOLUMECLEANUP_H
#define VARNHOLDE_TESTS_SUPPORT_MOUNT_MOUNTEDVOLUMECLEANUP_H

#include <string>
#include <vector>

#include "core/CoreBase.h"
#include "core/options/MountOptions.h"
#include "platform/SharedPtr.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/mount/VolumeProcesses.h"
#include "volume/VolumeInfo.h"

namespace Varnholde
{
    // Volumes a test mounts for real, and everything their mounts build,
    // taken down when the object goes, also after a failed test.
    //
    // For its lifetime the object gives the test process a temporary
    // directory (TMPDIR, where the auxiliary mount points go, whose records
    // root keeps in its own directory) and a mount
    // point prefix (VARNHOLDE_MOUNT_PREFIX) of its own, so that whatever
    // lies in them or is mounted there is this test's, and nothing of
    // another test or of the machine is touched. Teardown, newest first:
    // every volume it mounted that the core still lists is dismounted
    // through the core; then whatever is left is forced away: the servers
    // and watchers of its volume files are killed, mounts from its loop
    // devices and on its directories unmounted lazily (a dead FUSE mount
    // needs that), its loop devices detached, the empty mount directories
    // removed. Anything that survives that fails the test.
    //
    // Declare it after the core object and after the directory that holds
    // the volume files, so that it goes before them.
    class MountedVolumeCleanup
    {
    public:
        explicit MountedVolumeCleanup (CoreBase& core);
        MountedVolumeCleanup (const MountedVolumeCleanup&) = delete;
        MountedVolumeCleanup& operator= (const MountedVolumeCleanup&) = delete;
        ~MountedVolumeCleanup ();

        // Mounts through the core. The volume is this object's to take down
        // from the call on, whether the mount succeeds or not.
        SharedPtr<VolumeInfo> Mount (MountOptions& options);

        // A volume served another way (straight through the FUSE service in
        // this object's temporary directory): its server is killed at
        // teardown too. Call it once the server runs.
        void Track (const std::string& volumePath);

        // The server and watcher found when the volume was last mounted
        // through Mount; default identities for a volume never mounted.
        VolumeProcesses GetProcesses (const std::string& volumePath) const;

        // What remains of this object's mounts, one line each: mounts on its
        // directories or from loop devices over its images, those loop
        // devices, processes holding its volume files, its servers and
        // watchers, entries in its temporary directory and mount-point
        // directory, and root's records of its auxiliary mount points. Empty when nothing does.
        std::vector<std::string> FindLeftovers () const;

        // What teardown does after the core's dismounts, for a test that
        // has left a mount in a state the core cannot take down (a killed
        // server): servers and watchers killed, mounts from this object's
        // loop devices and on its directories unmounted lazily, its loop
        // devices detached, the empty directories in its own ones removed.
        void ForceCleanup () const;

        // TMPDIR while the object lives.
        const std::string& GetTempDirectory () const { return TempDirectory; }
        // VARNHOLDE_MOUNT_PREFIX while the object lives; slot N mounts on it followed by N.
        const std::string& GetMountPrefix () const { return MountPrefix; }
        // The directory that holds the default mount points.
        const std::string& GetMountDirectory () const { return MountDirectory; }

    private:
        struct MountRecord
        {
            std::string VolumePath;
            VolumeProcesses Processes;
        };

        void DismountThroughCore ();
        bool IsOwnPath (const std::string& path) const;

        CoreBase& MountingCore;
        TemporaryDirectory Root;
        const std::string RootPath;
        const std::string TempDirectory;
        const std::string MountDirectory;
        const std::string MountPrefix;
        EnvironmentVariable TempDirectoryVariable;
        EnvironmentVariable MountPrefixVariable;
        std::vector<MountRecord> Records;
    };
}

#endif
