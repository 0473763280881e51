#ifndef VARNHOLDE_CORE_OPTIONS_USERMOUNTOPTIONS_H
#define VARNHOLDE_CORE_OPTIONS_USERMOUNTOPTIONS_H

#include <sys/types.h>

#include <string>

#include "platform/FilesystemPath.h"

namespace Varnholde
{
    // What a user who is not root may ask of the filesystem mount that the
    // elevated service makes: options parsed one by one and each taken from
    // an allow-list, with values of plain characters only, so that mount(8)
    // reads exactly the list that was checked; "nosuid" and "nodev" always
    // last, where nothing can undo them. Filesystem types from an allow-list
    // too, the type of an unnamed one probed by the service itself.
    class UserMountOptions
    {
    public:
        UserMountOptions (uid_t userId, gid_t groupId) : UserId (userId), GroupId (groupId) { }

        // The options joined by commas, "nosuid,nodev" at the end;
        // MountOptionNotPermitted naming the first that is refused.
        std::string Check (const std::string& options) const;

        // FilesystemTypeNotPermitted unless the type is one the service mounts for users.
        static void CheckFilesystemType (const std::string& type);
        // The type of the filesystem on the device, as libblkid finds it;
        // FilesystemTypeNotPermitted when none is found or it is no allowed one.
        static std::string ProbeFilesystemType (const DevicePath& device);

    protected:
        bool IsPermitted (const std::string& option) const;

        const uid_t UserId;
        const gid_t GroupId;
    };
}

#endif
