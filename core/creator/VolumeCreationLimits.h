#ifndef VARNHOLDE_CORE_CREATOR_VOLUMECREATIONLIMITS_H
#define VARNHOLDE_CORE_CREATOR_VOLUMECREATIONLIMITS_H

#include <limits>

#include "platform/PlatformBase.h"

namespace Varnholde
{
    // The sizes a new volume may have, and the data areas a FAT filesystem
    // is laid over. The user interface refuses a request outside them before
    // anything is written; the volume creator refuses it again.
    class VolumeCreationLimits
    {
    public:
        static constexpr uint64 MinNormalVolumeSize = 0x49000;
        // Beyond the offsets a file or device is addressed with.
        static constexpr uint64 MaxNormalVolumeSize = static_cast<uint64> (std::numeric_limits<int64>::max());
        static constexpr uint64 MinHiddenVolumeSize = 0xA000;
        // A hidden volume's host holds the four header areas and a smallest
        // outer volume.
        static constexpr uint64 MinHiddenVolumeHostSize = 0x55000;

        // The largest hidden volume in a host of hostSize bytes, at least
        // MinHiddenVolumeHostSize: the outer volume keeps its header areas
        // and some room behind the hidden one.
        static uint64 GetMaxHiddenVolumeSize (uint64 hostSize);

        // Whether FAT can be laid over a data area of dataSize bytes in
        // sectors of sectorSize bytes: room for its metadata and a few
        // clusters, and no more sectors than FAT counts.
        static bool IsFatDataSizeValid (uint64 dataSize, uint32 sectorSize);

    private:
        static constexpr uint64 MaxFatSectorCount = 0xFFFFFFFF;

        VolumeCreationLimits () = delete;

        // Room the outer volume keeps behind the hidden one.
        static constexpr uint64 HiddenVolumeReserve = 0x9000;
        static constexpr uint64 MinFatDataSize = 0x9000;
    };
}

#endif
