/*
 * Computes size limits for volume creation from the normal v2 layout and the FAT data-size range.
 */
#include "core/VolumeCreationLimits.h"

#include "volume/VolumeLayout.h"

namespace Varnholde
{
    uint64 VolumeCreationLimits::GetMaxHiddenVolumeSize (uint64 hostSize)
    {
        return VolumeLayoutV2Normal().GetMaxDataSize (hostSize) - HiddenVolumeReserve;
    }

    bool VolumeCreationLimits::IsFatDataSizeValid (uint64 dataSize, uint32 sectorSize)
    {
        // The upper bound is the sector size times 2^32. For example, 512-byte sectors allow at
        // most 2 TiB.
        return dataSize >= MinFatDataSize && dataSize <= (static_cast<uint64> (sectorSize) << 32);
    }
}
