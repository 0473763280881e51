#include "core/creator/FatFormatter.h"

#include <cstring>

#include "core/system/RandomNumberGenerator.h"
#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    namespace
    {
        const uint32 MinSectorSize = 512;
        const uint32 MaxSectorSize = 4096;
        const uint64 MaxSectorCount = 0xFFFFFFFF;
        const uint32 MaxSectorsPerCluster = 128;

        const uint32 FatCount = 2;
        const byte MediaDescriptor = 0xF8;
        const uint32 Fat1216RootDirectoryEntries = 512;
        const uint32 DirectoryEntrySize = 32;
        const uint32 Fat1216ReservedSectors = 2;
        const uint32 Fat32ReservedSectors = 32;

        // FAT drivers (Linux, dosfstools, mtools) take a filesystem of up to
        // 4084 clusters for FAT12 and of up to 65524 for FAT16, whatever its
        // boot sector says. mtools wants FAT16 to have 4096 clusters at
        // least (its minfo aborts below), and FAT32 less than 0x0FFFFFF5.
        const int64 MaxFat12Clusters = 4084;
        const int64 MinFat16Clusters = 4096;
        const int64 MaxFat16Clusters = 65524;
        const int64 MaxFat32Clusters = 0x0FFFFFF4;

        const uint64 KiB = 1024;
        const uint64 MiB = 1024 * KiB;
        const uint64 GiB = 1024 * MiB;
        const uint64 TiB = 1024 * GiB;

        bool IsPowerOfTwo (uint64 value)
        {
            return value != 0 && (value & (value - 1)) == 0;
        }

        uint32 DefaultClusterSize (uint64 volumeSize)
        {
            static const struct
            {
                uint64 MinVolumeSize;
                uint32 ClusterSize;
            } clusterSizes[] = {
                { 2 * TiB, 256 * KiB },
                { 512 * GiB, 128 * KiB },
                { 128 * GiB, 64 * KiB },
                { 64 * GiB, 32 * KiB },
                { 32 * GiB, 16 * KiB },
                { 16 * GiB, 8 * KiB },
                { 512 * MiB, 4 * KiB },
                { 256 * MiB, 2 * KiB },
                { 1 * MiB, 1 * KiB },
            };

            for (const auto& entry : clusterSizes)
            {
                if (volumeSize >= entry.MinVolumeSize)
                    return entry.ClusterSize;
            }
            return 512;
        }

        uint32 Fat1216RootDirectorySectors (uint32 sectorSize)
        {
            return (Fat1216RootDirectoryEntries * DirectoryEntrySize + sectorSize - 1) / sectorSize;
        }

        int64 MaxClusters (uint32 fatType)
        {
            return fatType == 12 ? MaxFat12Clusters : fatType == 16 ? MaxFat16Clusters : MaxFat32Clusters;
        }

        // Entries the FATs have room for, the two reserved ones included.
        int64 FatEntries (const FatFormatter::Parameters& p)
        {
            return static_cast<int64> (p.SectorsPerFat) * p.SectorSize * 8 / p.FatType;
        }

        // Clusters left beside the metadata; 0 or less when it does not fit.
        // The FAT32 root directory lies in the data area, as its first cluster.
        int64 CountClusters (const FatFormatter::Parameters& p)
        {
            const int64 metadataSectors = static_cast<int64> (p.ReservedSectors) + int64 (FatCount) * p.SectorsPerFat
                + (p.FatType == 32 ? 0 : p.RootDirectorySectors);
            return (static_cast<int64> (p.SectorCount) - metadataSectors) / p.SectorsPerCluster;
        }

        // With 512-byte sectors the FAT32 data area starts on a 4096-byte
        // boundary.
        void AlignFat32DataArea (FatFormatter::Parameters& p, bool resizeFat)
        {
            if (p.SectorSize != 512)
                return;

            while ((p.ReservedSectors + FatCount * p.SectorsPerFat) % 8 != 0)
            {
                ++p.ReservedSectors;
                if (resizeFat)
                {
                    const int64 clusters = (static_cast<int64> (p.SectorCount) - p.ReservedSectors) / p.SectorsPerCluster;
                    p.SectorsPerFat = static_cast<uint32> ((4 * clusters + p.SectorSize - 1) / p.SectorSize);
                }
            }
        }

        // Reserved area, FATs and root directory of one FAT type, each FAT
        // sized for the clusters the area would hold without the FATs.
        // Returns the clusters that are left beside them.
        int64 LayOut (FatFormatter::Parameters& p, uint32 fatType)
        {
            const int64 sectorSize = p.SectorSize;
            p.FatType = fatType;

            if (fatType == 32)
            {
                p.ReservedSectors = Fat32ReservedSectors;
                p.RootDirectoryEntries = 0;
                p.RootDirectorySectors = p.SectorsPerCluster;
                const int64 clusters = (static_cast<int64> (p.SectorCount) - p.ReservedSectors) / p.SectorsPerCluster;
                p.SectorsPerFat = static_cast<uint32> ((4 * clusters + sectorSize - 1) / sectorSize);
                AlignFat32DataArea (p, true);
            }
            else
            {
                p.ReservedSectors = Fat1216ReservedSectors;
                p.RootDirectoryEntries = Fat1216RootDirectoryEntries;
                p.RootDirectorySectors = Fat1216RootDirectorySectors (p.SectorSize);
                int64 clusters = (static_cast<int64> (p.SectorCount) - p.RootDirectorySectors - p.ReservedSectors) / p.SectorsPerCluster;
                if (clusters < 0)
                    clusters = 0;

                const int64 fatBytes = fatType == 12 ? (3 * clusters + 1) / 2 : 2 * clusters;
                p.SectorsPerFat = static_cast<uint32> ((fatBytes + sectorSize - 1) / sectorSize);
            }

            return CountClusters (p);
        }

        void PutLittleEndian (byte* destination, uint64 value, size_t width)
        {
            for (size_t i = 0; i < width; ++i)
                destination[i] = static_cast<byte> (value >> (8 * i));
        }

        void PutBootSignature (const BufferPtr& sector)
        {
            sector.GetData()[510] = 0x55;
            sector.GetData()[511] = 0xAA;
        }

        bool ValidSectorSize (uint32 sectorSize)
        {
            return sectorSize >= MinSectorSize && sectorSize <= MaxSectorSize && IsPowerOfTwo (sectorSize);
        }
    }

    FatFormatter::Parameters FatFormatter::ComputeParameters (uint64 deviceSize, uint32 clusterSize, uint32 sectorSize)
    {
        if (!ValidSectorSize (sectorSize))
            throw ParameterIncorrect (SRC_POS);

        const uint64 sectorCount = deviceSize / sectorSize;
        if (sectorCount > MaxSectorCount)
            throw ParameterIncorrect (SRC_POS);

        Parameters p;
        p.SectorSize = sectorSize;
        p.SectorCount = static_cast<uint32> (sectorCount);

        const uint64 volumeSize = sectorCount * sectorSize;
        if (clusterSize / sectorSize == 0)
        {
            const uint32 sectorsPerCluster = DefaultClusterSize (volumeSize) / sectorSize;
            p.SectorsPerCluster = sectorsPerCluster == 0 ? 1 : sectorsPerCluster > MaxSectorsPerCluster ? MaxSectorsPerCluster : sectorsPerCluster;
        }
        else
        {
            // The boot sector holds the count in one byte, and drivers take
            // nothing but a power of two.
            p.SectorsPerCluster = clusterSize / sectorSize;
            if (p.SectorsPerCluster > MaxSectorsPerCluster || !IsPowerOfTwo (p.SectorsPerCluster))
                throw ParameterIncorrect (SRC_POS);
        }

        if (volumeSize <= 1 * MiB)
            p.SectorsPerCluster = 1;

        // The type is first judged by the clusters the area would hold
        // without FATs. The FATs then take their share, and the clusters
        // that remain decide the type for every driver: where they have
        // fallen below the type's range, the next smaller type takes over.
        const int64 estimate = (static_cast<int64> (p.SectorCount) - Fat1216RootDirectorySectors (sectorSize) - Fat1216ReservedSectors) / p.SectorsPerCluster;
        const uint32 estimatedType = estimate > MaxFat16Clusters ? 32 : estimate > MaxFat12Clusters ? 16 : 12;

        int64 clusters = LayOut (p, estimatedType);
        if (estimatedType == 32 && clusters <= MaxFat16Clusters)
            clusters = LayOut (p, 16);
        else if (estimatedType == 16 && clusters < MinFat16Clusters)
            clusters = LayOut (p, 12);

        // Where the smaller type would hold more clusters than its range
        // allows, the reserved area takes the surplus sectors (as mformat
        // pads, so that mtools recognises the layout).
        if (p.FatType != 32 && clusters > MaxClusters (p.FatType))
        {
            const int64 reservedSectors = p.ReservedSectors + (clusters - MaxClusters (p.FatType)) * p.SectorsPerCluster;
            if (reservedSectors > 0xFFFF)
                throw ParameterIncorrect (SRC_POS);

            p.ReservedSectors = static_cast<uint32> (reservedSectors);
            clusters = CountClusters (p);
        }

        // Only a cluster size given by the caller can leave the FAT without
        // an entry for each cluster.
        while (clusters >= 1 && FatEntries (p) < clusters + 2)
        {
            ++p.SectorsPerFat;
            if (p.FatType == 32)
                AlignFat32DataArea (p, false);
            clusters = CountClusters (p);
        }

        if (clusters < 1 || clusters > MaxClusters (p.FatType))
            throw ParameterIncorrect (SRC_POS);

        p.ClusterCount = static_cast<uint32> (clusters);
        return p;
    }

    void FatFormatter::Format (WriteSectorCallback& writeSector, uint64 deviceSize, uint32 clusterSize, uint32 sectorSize)
    {
        // Reported here as well, as the formatting's own refusal.
        if (ValidSectorSize (sectorSize) && deviceSize / sectorSize > MaxSectorCount)
            throw ParameterIncorrect (SRC_POS);

        const Parameters parameters = ComputeParameters (deviceSize, clusterSize, sectorSize);

        SecureBuffer sector (parameters.SectorSize);
        byte volumeId[4] = { };
        RandomNumberGenerator::GetData (BufferPtr (volumeId, sizeof (volumeId)), true);
        const ConstBufferPtr volumeIdBytes (volumeId, sizeof (volumeId));

        // The reserved area is written whole, whatever the callback answers.
        sector.Zero();
        WriteBootSector (sector, parameters, volumeIdBytes);
        writeSector (sector);

        uint32 sectorNumber = 1;
        if (parameters.FatType == 32)
        {
            sector.Zero();
            WriteFsInfoSector (sector, parameters);
            writeSector (sector);

            for (sectorNumber = 2; sectorNumber <= 5; ++sectorNumber)
            {
                sector.Zero();
                PutBootSignature (sector);
                writeSector (sector);
            }

            // Backup boot sector and its FSInfo sector.
            sector.Zero();
            WriteBootSector (sector, parameters, volumeIdBytes);
            writeSector (sector);

            sector.Zero();
            WriteFsInfoSector (sector, parameters);
            writeSector (sector);

            sectorNumber = 8;
        }

        for (; sectorNumber < parameters.ReservedSectors; ++sectorNumber)
        {
            sector.Zero();
            writeSector (sector);
        }

        for (uint32 fat = 0; fat < FatCount; ++fat)
        {
            for (uint32 i = 0; i < parameters.SectorsPerFat; ++i)
            {
                sector.Zero();
                if (i == 0)
                    WriteFatStart (sector, parameters);
                if (!writeSector (sector))
                    return;
            }
        }

        for (uint32 i = 0; i < parameters.RootDirectorySectors; ++i)
        {
            sector.Zero();
            if (!writeSector (sector))
                return;
        }
    }

    void FatFormatter::WriteBootSector (const BufferPtr& sector, const Parameters& p, const ConstBufferPtr& volumeId)
    {
        byte* b = sector.GetData();
        const bool fat32 = p.FatType == 32;
        const bool smallSectorCount = !fat32 && p.SectorCount <= 0xFFFF;

        const byte jump[] = { 0xEB, 0x3C, 0x90 };
        std::memcpy (b, jump, sizeof (jump));
        std::memcpy (b + 3, "MSDOS5.0", 8);
        PutLittleEndian (b + 11, p.SectorSize, 2);
        b[13] = static_cast<byte> (p.SectorsPerCluster);
        PutLittleEndian (b + 14, p.ReservedSectors, 2);
        b[16] = static_cast<byte> (FatCount);
        PutLittleEndian (b + 17, p.RootDirectoryEntries, 2);
        PutLittleEndian (b + 19, smallSectorCount ? p.SectorCount : 0, 2);
        b[21] = MediaDescriptor;
        PutLittleEndian (b + 22, fat32 ? 0 : p.SectorsPerFat, 2);
        PutLittleEndian (b + 24, 1, 2);     // sectors per track
        PutLittleEndian (b + 26, 1, 2);     // heads
        PutLittleEndian (b + 28, 0, 4);     // hidden sectors
        PutLittleEndian (b + 32, smallSectorCount ? 0 : p.SectorCount, 4);

        size_t extended = 36;
        if (fat32)
        {
            PutLittleEndian (b + 36, p.SectorsPerFat, 4);
            PutLittleEndian (b + 40, 0, 2);     // flags: both FATs kept in step
            PutLittleEndian (b + 42, 0, 2);     // version
            PutLittleEndian (b + 44, 2, 4);     // root directory cluster
            PutLittleEndian (b + 48, 1, 2);     // FSInfo sector
            PutLittleEndian (b + 50, 6, 2);     // backup boot sector
            extended = 64;
        }

        b[extended] = 0;                        // drive number
        b[extended + 2] = 0x29;                 // extended boot signature
        std::memcpy (b + extended + 3, volumeId.GetData(), 4);
        std::memcpy (b + extended + 7, "NO NAME    ", 11);
        std::memcpy (b + extended + 18, p.FatType == 12 ? "FAT12   " : p.FatType == 16 ? "FAT16   " : "FAT32   ", 8);

        PutBootSignature (sector);
    }

    void FatFormatter::WriteFsInfoSector (const BufferPtr& sector, const Parameters& p)
    {
        byte* b = sector.GetData();
        std::memcpy (b, "RRaA", 4);
        std::memcpy (b + 484, "rrAa", 4);
        PutLittleEndian (b + 488, p.ClusterCount - 1, 4);  // free clusters: all but the root directory's
        PutLittleEndian (b + 492, 2, 4);                   // where to look for a free one
        PutBootSignature (sector);
    }

    void FatFormatter::WriteFatStart (const BufferPtr& sector, const Parameters& p)
    {
        // Entries 0 and 1 (the media descriptor and end-of-chain marks), and
        // for FAT32 entry 2: the one-cluster root directory's end of chain.
        static const byte fat12Start[] = { 0xF8, 0xFF, 0xFF, 0x00 };
        static const byte fat16Start[] = { 0xF8, 0xFF, 0xFF, 0xFF };
        static const byte fat32Start[] = { 0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F };

        if (p.FatType == 12)
            std::memcpy (sector.GetData(), fat12Start, sizeof (fat12Start));
        else if (p.FatType == 16)
            std::memcpy (sector.GetData(), fat16Start, sizeof (fat16Start));
        else
            std::memcpy (sector.GetData(), fat32Start, sizeof (fat32Start));
    }
}
