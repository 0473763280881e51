/*
 * Builds, byte by byte, the sectors that a FAT formatting of one geometry is expected to begin
 * with, so tests can compare them with what the formatter writes. BootSector and FsInfoSector fill
 * fixed offsets through the little-endian helper Put. Sector maps a sector number to one of those
 * sectors, to the first sector of a FAT copy, or to zeros. SectorCount bounds the numbers that
 * DescribeDifference walks. The parameters and the volume id are stored at construction and read
 * by every builder.
 */
#include "tests/core/creator/FatImage.h"

#include <cstring>
#include <sstream>

namespace Varnholde
{
    namespace
    {
        // Writes the low width bytes of value, least significant first: 0xAA55 with width 2 at 510
        // puts 0x55 at 510 and 0xAA at 511. at() throws std::out_of_range when a field runs past
        // the sector.
        void Put (std::vector<byte>& sector, size_t offset, uint64 value, size_t width)
        {
            for (size_t i = 0; i < width; ++i)
                sector.at (offset + i) = static_cast<byte> (value >> (8 * i));
        }

        // Copies the characters without the terminating zero, so a field takes exactly the text's
        // length and the rest of the sector stays zero.
        void PutText (std::vector<byte>& sector, size_t offset, const char* text)
        {
            std::memcpy (&sector.at (offset), text, std::strlen (text));
        }
    }

    FatImage::FatImage (const FatFormatter::Parameters& parameters, const std::vector<byte>& volumeId)
        : P (parameters), VolumeId (volumeId)
    {
    }

    std::vector<byte> FatImage::BootSector () const
    {
        std::vector<byte> s (P.SectorSize, 0);
        const bool fat32 = P.FatType == 32;
        // A non-FAT32 volume of at most 0xFFFF sectors keeps its count in the 16-bit field at 19
        // and zero in the 32-bit field at 32; every other volume does the reverse.
        const bool small = !fat32 && P.SectorCount <= 0xFFFF;

        Put (s, 0, 0x903CEB, 3);
        PutText (s, 3, "MSDOS5.0");
        Put (s, 11, P.SectorSize, 2);
        Put (s, 13, P.SectorsPerCluster, 1);
        Put (s, 14, P.ReservedSectors, 2);
        Put (s, 16, 2, 1);
        // FAT32 gets zero here and zero in the 16-bit FAT size at 22, and its FAT size goes to the
        // 32-bit field at 36 instead; FAT12 and FAT16 get 512.
        Put (s, 17, fat32 ? 0 : 512, 2);
        Put (s, 19, small ? P.SectorCount : 0, 2);
        Put (s, 21, 0xF8, 1);
        Put (s, 22, fat32 ? 0 : P.SectorsPerFat, 2);
        Put (s, 24, 1, 2);
        Put (s, 26, 1, 2);
        Put (s, 28, 0, 4);
        Put (s, 32, small ? 0 : P.SectorCount, 4);

        // The common tail (0x29 marker, volume id, label, type name) starts after the FAT32-only
        // block, so its offsets shift by 28 bytes for FAT32.
        const size_t o = fat32 ? 64 : 36;
        if (fat32)
        {
            Put (s, 36, P.SectorsPerFat, 4);
            // Cluster 2, sector 1 and sector 6 here are the sectors for which Sector returns the
            // FSInfo and boot copies on FAT32.
            Put (s, 44, 2, 4);
            Put (s, 48, 1, 2);
            Put (s, 50, 6, 2);
        }
        Put (s, o + 2, 0x29, 1);
        // Only the first four bytes of VolumeId are taken, and it must hold at least four; at()
        // checks only the destination.
        std::memcpy (&s.at (o + 3), VolumeId.data(), 4);
        PutText (s, o + 7, "NO NAME    ");
        PutText (s, o + 18, P.FatType == 12 ? "FAT12   " : P.FatType == 16 ? "FAT16   " : "FAT32   ");
        Put (s, 510, 0xAA55, 2);
        return s;
    }

    std::vector<byte> FatImage::FsInfoSector () const
    {
        std::vector<byte> s (P.SectorSize, 0);
        PutText (s, 0, "RRaA");
        PutText (s, 484, "rrAa");
        // A free count of one less than ClusterCount, then 2 as the next value.
        Put (s, 488, P.ClusterCount - 1, 4);
        Put (s, 492, 2, 4);
        Put (s, 510, 0xAA55, 2);
        return s;
    }

    size_t FatImage::SectorCount () const
    {
        // Reserved area, both FAT copies and the root directory region; data clusters are not
        // counted.
        return P.ReservedSectors + 2 * size_t (P.SectorsPerFat) + P.RootDirectorySectors;
    }

    std::vector<byte> FatImage::Sector (size_t number) const
    {
        std::vector<byte> s (P.SectorSize, 0);

        // The FAT32 boot and FSInfo copies are handled before the FAT test below, so they never go
        // through it.
        if (number == 0 || (P.FatType == 32 && number == 6))
            return BootSector();

        if (P.FatType == 32 && (number == 1 || number == 7))
            return FsInfoSector();

        // On FAT32, sectors 2 to 5 of the reserved area are zero except for the 0xAA55 signature.
        if (P.FatType == 32 && number >= 2 && number <= 5)
        {
            Put (s, 510, 0xAA55, 2);
            return s;
        }

        // The subtraction is unsigned and wraps for numbers below ReservedSectors, which is why
        // the condition tests number >= ReservedSectors first. Only the first sector of each of
        // the two copies gets entries: with 1 reserved sector and 3 per FAT, sectors 1 and 4.
        const size_t fatSector = number - P.ReservedSectors;
        if (number >= P.ReservedSectors && fatSector < 2 * size_t (P.SectorsPerFat) && fatSector % P.SectorsPerFat == 0)
        {
            // Always written as 4 bytes, so the FAT12 value puts F8 FF FF 00 at the start. FAT32
            // adds two more 32-bit entries after it.
            Put (s, 0, P.FatType == 12 ? 0x00FFFFF8 : P.FatType == 16 ? 0xFFFFFFF8 : 0x0FFFFFF8, 4);
            if (P.FatType == 32)
            {
                Put (s, 4, 0x0FFFFFFF, 4);
                Put (s, 8, 0x0FFFFFFF, 4);
            }
        }
        return s;
    }

    std::string DescribeDifference (const FatImage& expected, const std::vector<std::vector<byte> >& sectors)
    {
        std::ostringstream difference;
        // A count mismatch is reported, but the byte comparison still runs over the shorter of the
        // two lists.
        if (sectors.size() != expected.SectorCount())
            difference << sectors.size() << " sectors written, " << expected.SectorCount() << " expected\n";

        for (size_t number = 0; number < sectors.size() && number < expected.SectorCount(); ++number)
        {
            const std::vector<byte> sector = expected.Sector (number);
            if (sectors[number] == sector)
                continue;

            difference << "sector " << number << ":";
            if (sectors[number].size() != sector.size())
                difference << " " << sectors[number].size() << " bytes";
            for (size_t i = 0; i < sector.size() && i < sectors[number].size(); ++i)
            {
                // Offsets and bytes are printed in decimal, the written byte first and the
                // expected byte second.
                if (sectors[number][i] != sector[i])
                    difference << " [" << i << "] " << int (sectors[number][i]) << " not " << int (sector[i]);
            }
            difference << "\n";
        }
        return difference.str();
    }

    uint64 ReadLittleEndian (const std::vector<byte>& bytes, size_t offset, size_t width)
    {
        uint64 value = 0;
        // at() throws std::out_of_range instead of reading past the buffer; width is at most 8 for
        // a uint64 result.
        for (size_t i = 0; i < width; ++i)
            value |= static_cast<uint64> (bytes.at (offset + i)) << (8 * i);
        return value;
    }
}
