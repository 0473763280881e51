#ifndef VARNHOLDE_MAIN_CREATE_VOLUMECREATIONTARGET_H
#define VARNHOLDE_MAIN_CREATE_VOLUMECREATIONTARGET_H

#include "core/creator/VolumeCreationOptions.h"
#include "main/terminal/TextUserInterface.h"
#include "platform/PlatformBase.h"
#include "volume/VolumePath.h"

// Where a new volume goes: the file or device asked for and checked, what
// it may replace, and the room it has.
namespace Varnholde
{
    struct VolumeSizeRange
    {
        uint64 Min;
        uint64 Max;
    };

    // A mounted volume, the device it is served through, or a device
    // with a mounted filesystem is never written under its mount, nor is
    // a disk with such a partition. A
    // volume mounted from this path holds the name also when its file is
    // gone or replaced since: the new volume could not be mounted.
    void CheckNotMounted (const VolumePath& path);

    // A hidden volume's range follows from its host, which must be large
    // enough for one.
    VolumeSizeRange GetVolumeSizeRange (const TextUserInterface& ui, const VolumeCreationOptions& options);

    // The file or device the volume goes to, checked as soon as it is
    // given; a typed one is asked again. One that exists is replaced
    // only when the user agrees.
    void AskTargetPath (const TextUserInterface& ui, VolumeCreationOptions& options);

    // Bytes the volume may take: a new container file is written whole.
    uint64 GetRoomForVolume (const VolumeCreationOptions& options);
}

#endif
