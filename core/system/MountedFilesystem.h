#ifndef VARNHOLDE_CORE_SYSTEM_MOUNTEDFILESYSTEM_H
#define VARNHOLDE_CORE_SYSTEM_MOUNTEDFILESYSTEM_H

#include <list>
#include <string>
#include <sys/types.h>

#include "platform/FilesystemPath.h"
#include "platform/SharedPtr.h"

namespace Varnholde
{
    // One entry of the system's mount table; a field the table leaves out stays empty.
    struct MountedFilesystem
    {
        DevicePath Device;
        DirectoryPath MountPoint;
        std::string Type;
        // As the table gives them, separated by ",": for a FUSE mount they
        // name the user who mounted it ("user_id=0").
        std::string Options;
        // The table's id of the mount (the first field of mountinfo), by
        // which the mount is known again at its mount point; -1 when unknown.
        int MountId = -1;
        // The device number of the mounted filesystem, as the table gives it.
        dev_t DeviceNumber = 0;
    };

    // In the order of the mount table.
    typedef std::list<SharedPtr<MountedFilesystem> > MountedFilesystemList;
}

#endif
