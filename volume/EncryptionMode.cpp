/*
 * Common mode checks: GetKey refuses for modes without their own key, and the validators throw
 * before any data changes.
 */
#include "volume/EncryptionMode.h"

#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    const SecureBuffer& EncryptionMode::GetKey () const
    {
        throw NotApplicable (SRC_POS);
    }

    void EncryptionMode::ValidateState () const
    {
        if (!KeySet || Ciphers.empty())
            throw NotInitialized (SRC_POS);
    }

    void EncryptionMode::ValidateParameters (byte*, uint64 sectorCount, size_t sectorSize) const
    {
        // A sector size of 4096 passes, while 1000 fails because 1000 % 512 is 488.
        if (sectorCount == 0 || sectorSize == 0 || sectorSize % 512 != 0)
            throw ParameterIncorrect (SRC_POS);
    }
}
