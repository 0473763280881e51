#ifndef VARNHOLDE_CORE_CORE_H
#define VARNHOLDE_CORE_CORE_H

#include <memory>

#include "core/CoreBase.h"

namespace Varnholde
{
    // Core: the core object the program works through. CoreDirect: a plain
    // Linux core that runs every operation in the calling process (the core
    // service carries out its requests on it). Built at static
    // initialisation, Core first; destroyed at exit, CoreDirect first.
    extern std::unique_ptr<CoreBase> Core;
    extern std::unique_ptr<CoreBase> CoreDirect;
}

#endif
