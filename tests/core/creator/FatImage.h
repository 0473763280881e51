#ifndef VARNHOLDE_TESTS_CORE_CREATOR_FATIMAGE_H
#define VARNHOLDE_TESTS_CORE_CREATOR_FATIMAGE_H

#include <string>
#include <vector>

#include "core/creator/FatFormatter.h"

namespace Varnholde
{
    // The metadata sectors a FAT formatting must produce for a geometry,
    // built here byte by byte from the on-disk layout of FAT, for comparing
    // with what the formatter hands out.
    class FatImage
    {
    public:
        // volumeId: the four bytes found in the formatter's boot sector.
        FatImage (const FatFormatter::Parameters& parameters, const std::vector<byte>& volumeId);

        std::vector<byte> BootSector () const;
        std::vector<byte> FsInfoSector () const;
        std::vector<byte> Sector (size_t number) const;
        size_t SectorCount () const;

    private:
        FatFormatter::Parameters P;
        std::vector<byte> VolumeId;
    };

    // Empty when the sectors are those of the geometry, else where and how they differ.
    std::string DescribeDifference (const FatImage& expected, const std::vector<std::vector<byte> >& sectors);

    uint64 ReadLittleEndian (const std::vector<byte>& bytes, size_t offset, size_t width);
}

#endif
