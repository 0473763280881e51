/*
 * Defines every exception class that the platform exception list declares.
 */
#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    VARNHOLDE_PLATFORM_EXCEPTIONS (VARNHOLDE_DEFINE_EXCEPTION)
}
