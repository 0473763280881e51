// The core globals as a core-service process has them: both plain cores,
// so that the core's own suites run every operation in-process (the FUSE
// watcher's dismount included) without the service. A program that links
// the core service gets its definitions from there, and this member of
// the support library is then never pulled in.

#include "core/Core.h"

#include "core/CoreLinux.h"

namespace Varnholde
{
    std::unique_ptr<CoreBase> Core (new CoreLinux);
    std::unique_ptr<CoreBase> CoreDirect (new CoreLinux);
}
