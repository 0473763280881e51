#ifndef VARNHOLDE_VOLUME_VOLUMEPROTECTION_H
#define VARNHOLDE_VOLUME_VOLUMEPROTECTION_H

namespace Varnholde
{
    // How an opened volume may be written. The numbers travel in mount
    // requests and volume records.
    struct VolumeProtection
    {
        enum Enum
        {
            None = 0,
            ReadOnly = 1,
            // Writes to the outer volume are refused where they would reach
            // the hidden volume inside it.
            HiddenVolumeReadOnly = 2
        };
    };
}

#endif
