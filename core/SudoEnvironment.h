#ifndef VARNHOLDE_CORE_SUDOENVIRONMENT_H
#define VARNHOLDE_CORE_SUDOENVIRONMENT_H

#include "platform/PlatformBase.h"

namespace Varnholde
{
    // The ids of the user who ran sudo, as sudo leaves them in the
    // environment (SUDO_UID, SUDO_GID); one reader for every process of the
    // program that acts for that user.
    class SudoEnvironment
    {
    public:
        // The decimal id that the variable holds; false when it is unset or
        // holds no such number. A number beyond the 32-bit ids is none either:
        // cut down to 32 bits, 4294967296 would become 0, the administrator.
        static bool GetId (const char* variableName, uint32& id);
    };
}

#endif
