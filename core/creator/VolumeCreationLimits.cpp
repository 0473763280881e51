#include "core/creator/VolumeCreationLimits.h"

#include "volume/VolumeLayout.h"

namespace Varnholde
{
    uint64 VolumeCreationLimits::GetMaxHiddenVolumeSize (uint64 hostSize)
    {
        return VolumeLayoutV2Normal().GetMaxDataSize (hostSize) - HiddenVolumeReserve;
    }

    bool VolumeCreationLimits::IsFatDataSizeValid (uint64 dataSize, uint32 sectorSize)
    {
        // FAT counts sectors in 32 bits: 2^32 of them is one too many, and
        // the formatter would refuse it only after the host is written.
        return dataSize >= MinFatDataSize && sectorSize > 0 && dataSize / sectorSize <= MaxFatSectorCount;
    }
}
