#include <gtest/gtest.h>

#include "core/creator/VolumeCreationLimits.h"
#include "volume/VolumeLayout.h"

namespace Varnholde
{
    namespace
    {
        struct FatDataSizeCase
        {
            uint64 DataSize;
            uint32 SectorSize;
            bool Valid;
        };

        const uint64 MinFatDataSize = 0x9000;
    }

    // The edges: the metadata and a few clusters at the bottom, 2^32 - 1
    // sectors at the top (as many as FAT counts), in the volume's own sectors.
    TEST (VolumeCreationLimitsTest, FatDataSizeHasItsEdgesInTheSectorSize)
    {
        const FatDataSizeCase cases[] = {
            { MinFatDataSize - 1, 512, false },
            { MinFatDataSize, 512, true },
            { (uint64 (512) << 32) - 512, 512, true },
            { uint64 (512) << 32, 512, false },
            { uint64 (512) << 32, 4096, true },
            { (uint64 (4096) << 32) - 4096, 4096, true },
            { uint64 (4096) << 32, 4096, false },
        };

        for (const FatDataSizeCase& fatCase : cases)
        {
            EXPECT_EQ (fatCase.Valid, VolumeCreationLimits::IsFatDataSizeValid (fatCase.DataSize, fatCase.SectorSize))
                << fatCase.DataSize << " bytes in sectors of " << fatCase.SectorSize;
        }
    }

    // The limits agree with each other: the smallest volume of each type
    // can carry FAT, and the smallest host of a hidden volume holds the
    // smallest hidden volume.
    TEST (VolumeCreationLimitsTest, SmallestVolumesFitTheirHostsAndCarryFat)
    {
        EXPECT_TRUE (VolumeCreationLimits::IsFatDataSizeValid (VolumeLayoutV2Normal().GetMaxDataSize (VolumeCreationLimits::MinNormalVolumeSize), 512));
        EXPECT_TRUE (VolumeCreationLimits::IsFatDataSizeValid (VolumeLayoutV2Hidden().GetMaxDataSize (VolumeCreationLimits::MinHiddenVolumeSize), 512));
        EXPECT_GE (VolumeCreationLimits::GetMaxHiddenVolumeSize (VolumeCreationLimits::MinHiddenVolumeHostSize), VolumeCreationLimits::MinHiddenVolumeSize);
    }
}
