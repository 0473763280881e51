// The pooled sector forms stand apart from the base: the pool calls back into
// the mode's single-thread forms, so the base itself knows nothing of the pool.
#include "volume/EncryptionMode.h"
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
}
