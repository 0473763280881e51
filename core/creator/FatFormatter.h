#ifndef VARNHOLDE_CORE_CREATOR_FATFORMATTER_H
#define VARNHOLDE_CORE_CREATOR_FATFORMATTER_H

#include "platform/Buffer.h"
#include "platform/PlatformBase.h"

namespace Varnholde
{
    // Lays a FAT12, FAT16 or FAT32 filesystem over the data area of a new
    // volume. It computes the filesystem's geometry from the area's size and
    // hands its metadata sectors (reserved area, both FATs, root directory),
    // in order, to a callback; the data clusters are the caller's. Every
    // byte but the four of the random volume id follows from the inputs.
    class FatFormatter
    {
    public:
        // Receives one whole sector, valid during the call only; answers
        // false to stop the formatting. The answers for the reserved sectors
        // are not consulted: the boot sectors are always handed over whole.
        class WriteSectorCallback
        {
        public:
            virtual ~WriteSectorCallback () { }
            virtual bool operator() (const BufferPtr& sector) = 0;
        };

        struct Parameters
        {
            uint32 FatType;                 // 12, 16 or 32
            uint32 SectorSize;
            uint32 SectorCount;             // of the whole filesystem: the area's whole sectors
            uint32 SectorsPerCluster;
            uint32 ReservedSectors;
            uint32 SectorsPerFat;
            uint32 RootDirectoryEntries;    // 0 for FAT32
            uint32 RootDirectorySectors;    // behind the FATs; for FAT32 the first cluster
            uint32 ClusterCount;            // clusters of the data area, the root directory's included
        };

        // The geometry Format lays down. ParameterIncorrect for a sector size
        // other than 512, 1024, 2048 or 4096 bytes (FAT knows no other), an
        // area of 2^32 sectors or more, or too small for its metadata and one
        // cluster, a cluster size that is no power of two of at most 128
        // sectors, and more clusters than FAT32 can number.
        //
        // clusterSize: bytes; below sectorSize (0 included) selects the
        // default for the area's size.
        static Parameters ComputeParameters (uint64 deviceSize, uint32 clusterSize, uint32 sectorSize);

        // Draws the volume id from the RandomNumberGenerator (which must be
        // running) and passes the metadata sectors to writeSector: the
        // reserved sectors, then the FATs and the root directory until the
        // callback answers false. Its exceptions, and the generator's, pass
        // through.
        static void Format (WriteSectorCallback& writeSector, uint64 deviceSize, uint32 clusterSize, uint32 sectorSize);

    private:
        FatFormatter () = delete;

        static void WriteBootSector (const BufferPtr& sector, const Parameters& parameters, const ConstBufferPtr& volumeId);
        static void WriteFsInfoSector (const BufferPtr& sector, const Parameters& parameters);
        static void WriteFatStart (const BufferPtr& sector, const Parameters& parameters);
    };
}

#endif
