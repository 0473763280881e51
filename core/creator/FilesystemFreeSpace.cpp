/*
 * AtEndOf tries ext first and falls back to FAT, taking the first that recognises the volume.
 * ReadData serves both with byte-granular reads built on whole-sector reads.
 */
#include "core/creator/FilesystemFreeSpace.h"

#include <cstring>

#include "platform/Exception.h"

namespace Varnholde
{
    bool FilesystemFreeSpace::AtEndOf (Volume& volume, uint64& freeBytes)
    {
        return AtEndOfExt (volume, freeBytes) || AtEndOfFat (volume, freeBytes);
    }

    bool FilesystemFreeSpace::ReadData (Volume& volume, uint64 offset, void* data, size_t size)
    {
        const uint64 sectorSize = volume.GetSectorSize();
        const uint64 volumeSize = volume.GetSize();
        // Subtracting instead of adding keeps offset plus size from overflowing.
        if (offset > volumeSize || size > volumeSize - offset)
            return false;

        // Whole sectors around the bytes asked for.
        const uint64 first = offset / sectorSize * sectorSize;
        // Example: offset 600, size 512, 512-byte sectors give sectors 512 to 1536, copied from
        // byte 88.
        const uint64 end = (offset + size + sectorSize - 1) / sectorSize * sectorSize;
        if (end > volumeSize)
            return false;

        try
        {
            SecureBuffer sectors (static_cast<size_t> (end - first));
            volume.ReadSectors (sectors, first);
            std::memcpy (data, sectors.GetData() + (offset - first), size);
            return true;
        }
        catch (const Exception&)
        {
            // Read failures become false rather than passing on.
            return false;
        }
    }
}
