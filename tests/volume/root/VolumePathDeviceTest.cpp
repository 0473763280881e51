/*
 * Checks, using a loop device, that VolumePath treats a whole disk and its first partition as
 * devices but does not treat the regular file backing that loop device as one.
 */
#include <gtest/gtest.h>

#include "platform/FilesystemPath.h"
#include "tests/support/LoopDevice.h"
#include "volume/VolumePath.h"

namespace Varnholde
{
    TEST (VolumePathDeviceTest, DisksAndPartitionsAreDevices)
    {
        LoopDevice device (4 << 20, 512, { { 2048, 2048 } });
        EXPECT_TRUE (VolumePath (FilesystemPath (device.GetPath())).IsDevice());
        EXPECT_TRUE (VolumePath (FilesystemPath (device.GetPartitionPath (1))).IsDevice());
        EXPECT_FALSE (VolumePath (FilesystemPath (device.GetBackingFilePath())).IsDevice());
    }
}
