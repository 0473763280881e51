#include "core/Core.h"

#include "core/CoreLinux.h"
#include "core/service/CoreServiceProxy.h"

namespace Varnholde
{
    // Declared in this order so that CoreDirect is destroyed first.
    std::unique_ptr<CoreBase> Core (new CoreServiceProxy<CoreLinux>);
    std::unique_ptr<CoreBase> CoreDirect (new CoreLinux);
}
