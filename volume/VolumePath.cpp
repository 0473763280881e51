/*
 * Tests whether the path text names a device by building a FilesystemPath from it.
 */
#include "volume/VolumePath.h"

namespace Varnholde
{
    bool VolumePath::IsDevice () const
    {
        return FilesystemPath (Data).IsDevice();
    }
}
