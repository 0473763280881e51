#ifndef VARNHOLDE_VOLUME_VOLUMESLOT_H
#define VARNHOLDE_VOLUME_VOLUMESLOT_H

#include "platform/PlatformBase.h"

namespace Varnholde
{
    // The mount slot of a volume: 1 to 64; 0 means none chosen.
    typedef uint32 VolumeSlotNumber;
}

#endif
