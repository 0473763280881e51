#ifndef VARNHOLDE_CORE_SYSTEM_ROOTOWNEDDIRECTORY_H
#define VARNHOLDE_CORE_SYSTEM_ROOTOWNEDDIRECTORY_H

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/system/NoFollowDirectory.h"

namespace Varnholde
{
    // A directory of root's in which root makes and removes directories,
    // for itself or for a user, by the descriptor it holds: reached from
    // the root without links, it and every directory on the way owned by
    // root and writable by nobody else. On the way, a directory that others
    // may write but where only an entry's owner may rename or remove it
    // (sticky, as /tmp) counts too, as what root keeps there stays root's;
    // the directory itself may be such a one only when asked. So the path
    // of an entry made here leads to it until root removes it.
    class RootOwnedDirectory : public NoFollowDirectory
    {
    public:
        // A directory made here, known by what it is: its name may lead to
        // another one by the time it is to be removed.
        struct EntryIdentity
        {
            dev_t Device;
            ino_t Inode;
        };

        // MountPointNotPermitted naming the path when it is no such directory.
        RootOwnedDirectory (const DirectoryPath& path, bool stickyAllowed);

        // Makes the directory, with exactly this mode and owner, and tells
        // which it is. None, and nothing changes, when the name exists
        // already; SystemException naming its path when it cannot be made
        // so (nothing is left then).
        std::optional<EntryIdentity> CreateDirectory (const std::string& name, mode_t mode, uid_t owner, gid_t group) const;
        // Removes the empty directory of this name, never a link;
        // SystemException naming its path otherwise.
        void RemoveDirectory (const std::string& name) const;
        // Removes the empty directory of this name only when it is the one
        // identified; false, and nothing changes, when the name is gone or
        // leads to another entry. SystemException naming its path when the
        // directory cannot be removed.
        bool RemoveDirectory (const std::string& name, const EntryIdentity& identity) const;
        // The directory's path as it was walked, "/" and the name.
        DirectoryPath GetEntryPath (const std::string& name) const;
    };
}

#endif
