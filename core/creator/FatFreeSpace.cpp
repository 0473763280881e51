/*
 * Measures how much of a FAT volume's data area lies unused past its last allocated cluster. It
 * reads the boot sector through ReadData, checks its geometry fields, derives where the data
 * region starts and how many clusters it holds, then reads the first allocation table whole and
 * scans it for the highest cluster with a nonzero entry. Any failed read or implausible field
 * makes it answer false.
 */
#include "core/creator/FilesystemFreeSpace.h"

#include <vector>

namespace Varnholde
{
    namespace
    {
        uint32 Little16 (const byte* bytes) { return static_cast<uint32> (bytes[0]) | static_cast<uint32> (bytes[1]) << 8; }
        uint32 Little32 (const byte* bytes) { return Little16 (bytes) | Little16 (bytes + 2) << 16; }

        bool IsPowerOfTwo (uint32 value) { return value != 0 && (value & (value - 1)) == 0; }

        // The largest allocation table read whole.
        const uint64 MaxTableSize = 256 * 1024 * 1024;
    }

    bool FilesystemFreeSpace::AtEndOfFat (Volume& volume, uint64& freeBytes)
    {
        byte boot[512];
        // Only 512 bytes are asked for whatever the sector size; ReadData rounds the read out to
        // whole sectors.
        if (!ReadData (volume, 0, boot, sizeof (boot)) || boot[510] != 0x55 || boot[511] != 0xAA)
            return false;

        const uint32 bytesPerSector = Little16 (boot + 11);
        const uint32 sectorsPerCluster = boot[13];
        const uint32 reservedSectors = Little16 (boot + 14);
        const uint32 tableCount = boot[16];
        const uint32 rootEntries = Little16 (boot + 17);
        // The 16-bit field is used when nonzero, else the 32-bit one; the table size falls back
        // the same way to the FAT32 field at offset 36.
        const uint64 totalSectors = Little16 (boot + 19) != 0 ? Little16 (boot + 19) : Little32 (boot + 32);
        const uint64 tableSectors = Little16 (boot + 22) != 0 ? Little16 (boot + 22) : Little32 (boot + 36);

        if (bytesPerSector < 512 || bytesPerSector > 4096 || !IsPowerOfTwo (bytesPerSector) || !IsPowerOfTwo (sectorsPerCluster)
            || reservedSectors == 0 || tableCount == 0 || tableSectors == 0 || totalSectors == 0
            || totalSectors > volume.GetSize() / bytesPerSector)
            return false;

        const uint64 rootSectors = (static_cast<uint64> (rootEntries) * 32 + bytesPerSector - 1) / bytesPerSector;
        const uint64 firstDataSector = reservedSectors + tableCount * tableSectors + rootSectors;
        if (firstDataSector >= totalSectors)
            return false;

        // The kind of FAT follows from the number of clusters alone.
        const uint64 clusterCount = (totalSectors - firstDataSector) / sectorsPerCluster;
        // Example: 4084 clusters give 12-bit entries, 4085 give 16-bit ones.
        const unsigned entryBits = clusterCount < 4085 ? 12 : clusterCount < 65525 ? 16 : 32;
        const uint64 tableSize = tableSectors * bytesPerSector;
        // Rejecting a table too short for every cluster plus the two reserved entries keeps each
        // index of the scan below inside the table.
        if (tableSize > MaxTableSize || (clusterCount + 2) * entryBits > tableSize * 8)
            return false;

        // A byte to spare: a FAT12 entry is read as the two bytes it touches.
        std::vector<byte> table (static_cast<size_t> (tableSize) + 1, 0);
        if (!ReadData (volume, static_cast<uint64> (reservedSectors) * bytesPerSector, table.data(), static_cast<size_t> (tableSize)))
            return false;

        uint64 lastUsedCluster = 0;
        for (uint64 cluster = 2; cluster < clusterCount + 2; ++cluster)
        {
            uint32 entry;
            if (entryBits == 12)
            {
                // Example: cluster 2 starts at byte 3 and takes the low 12 bits of the pair;
                // cluster 3 starts at byte 4 and takes the high 12 bits.
                const uint32 pair = Little16 (&table[static_cast<size_t> (cluster + cluster / 2)]);
                entry = cluster % 2 == 0 ? pair & 0xfff : pair >> 4;
            }
            else if (entryBits == 16)
                entry = Little16 (&table[static_cast<size_t> (cluster * 2)]);
            else
                entry = Little32 (&table[static_cast<size_t> (cluster * 4)]) & 0x0fffffff;

            // Any nonzero value counts as used, end-of-chain and bad-cluster marks included.
            if (entry != 0)
                lastUsedCluster = cluster;
        }

        // Cluster n lies at the (n - 2)th place of the data region.
        const uint64 usedSectors = lastUsedCluster == 0 ? firstDataSector : firstDataSector + (lastUsedCluster - 1) * sectorsPerCluster;
        // Example: data starting at sector 100, 4 sectors per cluster, last used cluster 5 gives
        // 116 used sectors; cluster 5 ends there.
        freeBytes = volume.GetSize() - usedSectors * bytesPerSector;
        return true;
    }
}
