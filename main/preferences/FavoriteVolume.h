#ifndef VARNHOLDE_MAIN_PREFERENCES_FAVORITEVOLUME_H
#define VARNHOLDE_MAIN_PREFERENCES_FAVORITEVOLUME_H

#include <list>

#include "core/options/MountOptions.h"
#include "platform/FilesystemPath.h"
#include "platform/PlatformBase.h"
#include "platform/SharedPtr.h"
#include "volume/VolumePath.h"

namespace Varnholde
{
    struct FavoriteVolume;
    typedef std::list<SharedPtr<FavoriteVolume> > FavoriteVolumeList;

    // One entry of "Favorite Volumes.xml", which the user edits and the
    // program only reads: a "volume" element whose text is the volume's
    // path, with the attributes "mountpoint", "readonly", "slotnumber" and
    // "system".
    struct FavoriteVolume
    {
        FavoriteVolume (const VolumePath& path, const DirectoryPath& mountPoint, uint32 slotNumber, bool readOnly, bool system)
            : MountPoint (mountPoint), Path (path), ReadOnly (readOnly), SlotNumber (slotNumber), System (system) { }

        // In file order; empty when there is no file. One malformed entry
        // fails the whole file (ParameterIncorrect).
        static FavoriteVolumeList LoadAll ();
        // Sets where and how to mount; password, keyfiles and the rest of
        // the options stay as they are.
        void FillMountOptions (MountOptions& options) const;

        DirectoryPath MountPoint;   // empty: attach without a filesystem mount
        VolumePath Path;
        bool ReadOnly;
        uint32 SlotNumber;          // 0: the core chooses
        bool System;
    };
}

#endif
