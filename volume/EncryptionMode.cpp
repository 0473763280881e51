#include "volume/EncryptionMode.h"

#include "platform/PlatformExceptions.h"
#include "volume/EncryptionModeXTS.h"
#include "volume/EncryptionThreadPool.h"

namespace Varnholde
{
    void EncryptionMode::DecryptSectors (byte* data, uint64 sectorIndex, uint64 sectorCount, size_t sectorSize) const
    {
        EncryptionThreadPool::DoWork (EncryptionThreadPool::WorkType::DecryptDataUnits, this, data, sectorIndex, sectorCount, sectorSize);
    }

    void EncryptionMode::EncryptSectors (byte* data, uint64 sectorIndex, uint64 sectorCount, size_t sectorSize) const
    {
        EncryptionThreadPool::DoWork (EncryptionThreadPool::WorkType::EncryptDataUnits, this, data, sectorIndex, sectorCount, sectorSize);
    }

    const SecureBuffer& EncryptionMode::GetKey () const
    {
        throw NotApplicable (SRC_POS);
    }

    EncryptionModeList EncryptionMode::GetAvailableModes ()
    {
        EncryptionModeList modes;
        modes.push_back (SharedPtr<EncryptionMode> (new EncryptionModeXTS()));
        return modes;
    }

    void EncryptionMode::ValidateState () const
    {
        if (!KeySet || Ciphers.empty())
            throw NotInitialized (SRC_POS);
    }

    void EncryptionMode::ValidateParameters (byte*, uint64 sectorCount, size_t sectorSize) const
    {
        if (sectorCount == 0 || sectorSize == 0 || sectorSize % 512 != 0)
            throw ParameterIncorrect (SRC_POS);
    }
}
