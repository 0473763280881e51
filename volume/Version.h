#ifndef VARNHOLDE_VOLUME_VERSION_H
#define VARNHOLDE_VOLUME_VERSION_H

#include "platform/PlatformBase.h"

namespace Varnholde
{
    // This program's version as volume headers and volume records carry it
    // (1.3 as 0x1300). A header that requires a later program is refused;
    // a record states the version of the program that wrote it.
    const uint16 ProgramVersion = 0x1300;
}

#endif
