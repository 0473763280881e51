// The list of modes stands above the modes it names, so that no mode's base
// includes its own subclasses.
#include "volume/EncryptionMode.h"
#include "volume/EncryptionModeXTS.h"

namespace Varnholde
{
    EncryptionModeList EncryptionMode::GetAvailableModes ()
    {
        EncryptionModeList modes;
        modes.push_back (SharedPtr<EncryptionMode> (new EncryptionModeXTS()));
        return modes;
    }
}
