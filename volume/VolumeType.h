#ifndef VARNHOLDE_VOLUME_VOLUMETYPE_H
#define VARNHOLDE_VOLUME_VOLUMETYPE_H

namespace Varnholde
{
    // Which volume of a host is meant. The numbers travel in mount requests
    // and volume records.
    struct VolumeType
    {
        enum Enum
        {
            Unknown = 0,    // any: every layout is tried
            Normal = 1,
            Hidden = 2
        };
    };
}

#endif
