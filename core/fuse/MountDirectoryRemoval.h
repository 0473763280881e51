#ifndef VARNHOLDE_CORE_FUSE_MOUNTDIRECTORYREMOVAL_H
#define VARNHOLDE_CORE_FUSE_MOUNTDIRECTORYREMOVAL_H

#include <string>

namespace Varnholde
{
    // The directory the FUSE server is mounted on, removed once the server
    // is unmounted: the namespace it was mounted in may have ended, all its
    // processes with it, leaving no one else to remove it. Reached through
    // its parent, opened while names still lead there; the record through
    // root's record directory, opened then too.
    class MountDirectoryRemoval
    {
    public:
        explicit MountDirectoryRemoval (const std::string& mountPoint);
        MountDirectoryRemoval (const MountDirectoryRemoval&) = delete;
        MountDirectoryRemoval& operator= (const MountDirectoryRemoval&) = delete;

        // Gone already, or taken down by a dismount: either is fine.
        // With the directory goes the mount's record, unless it names
        // what only a dismount can end (a mount directory made), so that
        // the record lists what is left until then. No
        // loop device outlives the server: one bound to its image would
        // keep its connection, and the server, alive.
        ~MountDirectoryRemoval ();

    private:
        int Parent;
        int Records;
        const std::string MountPoint;
        const std::string Name;
    };
}

#endif
