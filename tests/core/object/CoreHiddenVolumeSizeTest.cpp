/*
 * Checks GetMaxHiddenVolumeSize of TableCore against outer volumes that hold a FAT filesystem. The
 * first test formats real images with mkfs.fat and fills them with mcopy and mdel. It measures
 * their layout with minfo and mshowfat through Tool and Measure, copies the used part into an
 * encrypted TestVolume, and compares the core's answer with a size computed from that layout. The
 * other two tests build 512-byte boot sectors by hand with PutText and PutLittleEndian at the
 * standard FAT field offsets, and check which ones the core refuses with ParameterIncorrect. Each
 * test gets its own temporary directory, fixed-seed random source and core.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "platform/Process.h"
#include "platform/ExecutedProcessFailed.h"
#include "tests/core/object/TableCore.h"
#include "tests/core/object/TestVolume.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        // A tool of dosfstools or mtools; its failure says what it wrote.
        std::string Tool (const std::string& program, const std::list<std::string>& arguments)
        {
            // A failing tool becomes a runtime_error whose message carries the tool's error
            // output, so the test log shows why mkfs.fat or an mtools command failed; on success
            // the tool's output is returned for parsing.
            try
            {
                return Process::Execute (program, arguments);
            }
            catch (const ExecutedProcessFailed& failure)
            {
                throw std::runtime_error (program + " failed: " + failure.GetErrorOutput());
            }
        }

        // The geometry of a FAT image as mtools reports it, and the last
        // cluster its files occupy: found by the tools, not by reading the FAT.
        struct FatGeometry
        {
            uint64 SectorSize;
            uint64 ClusterSize;
            uint64 DataStart;
            uint64 LastClusterInUse;
        };

        // The number that follows the label in a report of minfo.
        uint64 Field (const std::string& report, const std::string& label)
        {
            const size_t position = report.find (label);
            if (position == std::string::npos)
                throw std::runtime_error ("minfo gave no " + label);
            // stoull skips the spaces after the label and stops at the first non-digit, so a
            // report holding "fats: 2" yields 2 for the label "fats: ". Only the first occurrence
            // of the label is read, and text without a leading number makes stoull throw.
            return std::stoull (report.substr (position + label.size()));
        }

        FatGeometry Measure (const std::string& image, const std::vector<std::string>& files)
        {
            const std::string report = Tool ("minfo", { "-i", image });
            FatGeometry geometry;
            geometry.SectorSize = Field (report, "sector size: ");
            // minfo gives the cluster size in sectors; it is turned into bytes here.
            geometry.ClusterSize = Field (report, "cluster size: ") * geometry.SectorSize;
            // In FAT32 the 16-bit FAT length field is zero and the length comes as "Big fatlen".
            // Taking the larger of the two covers every FAT type, and an absent "Big fatlen" label
            // counts as 0.
            const uint64 fatSectors = std::max (Field (report, "sectors per fat: "),
                report.find ("Big fatlen=") == std::string::npos ? 0 : Field (report, "Big fatlen="));
            // The data area starts after the reserved sectors, every FAT copy and the fixed root
            // directory of 32-byte entries. Example: 1 reserved sector, 2 FATs of 4 sectors, 512
            // root slots and 512-byte sectors give (1 + 8) × 512 + 16384 = 20992. FAT32 has no
            // root slots, so there the last term is zero.
            geometry.DataStart = (Field (report, "reserved (boot) sectors: ") + Field (report, "fats: ") * fatSectors) * geometry.SectorSize
                + Field (report, "max available root directory slots: ") * 32;

            // Each chain as runs "<first-last>" or "<cluster>"; the reserved
            // entries 0 and 1 count as in use.
            geometry.LastClusterInUse = 1;
            // With no files the value stays 1, which puts the end of the used area right at
            // DataStart.
            for (const std::string& file : files)
            {
                const std::string chains = Tool ("mshowfat", { "-i", image, "::/" + file });
                for (size_t end = chains.find ('>'); end != std::string::npos; end = chains.find ('>', end + 1))
                {
                    // Each run's upper bound follows the last '<' or '-' before its '>', so
                    // "<5-9>" gives 9 and "<12>" gives 12. The maximum over every run of every
                    // file is kept, whatever order mshowfat lists them in.
                    const size_t start = chains.find_last_of ("<-", end) + 1;
                    geometry.LastClusterInUse = std::max<uint64> (geometry.LastClusterInUse, std::stoull (chains.substr (start, end - start)));
                }
            }
            return geometry;
        }

        Bytes ReadFile (const std::string& path, size_t size)
        {
            // Only the first size bytes are read, so everything after the last cluster in use
            // stays as the volume's random fill.
            std::ifstream file (path, std::ios::binary);
            Bytes bytes (size);
            file.read (reinterpret_cast<char*> (bytes.data()), static_cast<std::streamsize> (size));
            return bytes;
        }

        void PutLittleEndian (Bytes& bytes, size_t offset, uint64 value, size_t width)
        {
            // Stores the low width bytes of value, least significant first, as FAT boot-sector
            // fields are laid out; higher bytes of value are dropped.
            for (size_t i = 0; i < width; ++i)
                bytes[offset + i] = static_cast<byte> (value >> (8 * i));
        }

        void PutText (Bytes& bytes, size_t offset, const std::string& text)
        {
            // Copies the text without a terminating zero; an empty text writes nothing.
            std::copy (text.begin(), text.end(), bytes.begin() + static_cast<long> (offset));
        }
    }

    class CoreHiddenVolumeSizeTest : public ::testing::Test
    {
    protected:
        // A fixed seed makes the file contents and volume bytes repeat from run to run.
        CoreHiddenVolumeSizeTest () : Random (0x4849444445) { }

        TemporaryDirectory Directory;
        SeededRandom Random;
        TableCore Core;
    };

    // The outer volume's data area is a FAT filesystem made by dosfstools
    // and filled by mtools; the free space behind its last cluster in use,
    // less one spare cluster, is what a hidden volume may take. The rule
    // reads the FAT in 32-bit words, so it counts from the first entry of
    // the word that holds the last one in use: exact for FAT16 and FAT32,
    // within one more cluster for FAT12, whose entries straddle the words.
    TEST_F (CoreHiddenVolumeSizeTest, AHiddenVolumeFitsBehindTheFilesOfAFatOuterVolume)
    {
        // Each row formats an image of DataSize bytes with the given mkfs.fat options, copies
        // files of the given sizes in order, and then deletes the files at the listed indices. The
        // two FAT16 rows with files differ only in the last file's size (1024 against 2048 bytes),
        // which moves the last cluster in use.
        const struct
        {
            const char* Case;
            uint64 DataSize;
            std::vector<std::string> MkfsOptions;
            std::vector<size_t> FileSizes;
            std::vector<size_t> DeletedFiles;
        } rows[] = {
            { "FAT12", 4 << 20, { "-F", "12" }, { 5000, 20000, 70000 }, {} },
            { "FAT16, empty", 8 << 20, { "-F", "16", "-s", "2" }, {}, {} },
            { "FAT16", 8 << 20, { "-F", "16", "-s", "2" }, { 3000, 100000, 1024 }, {} },
            { "FAT16, another end", 8 << 20, { "-F", "16", "-s", "2" }, { 3000, 100000, 2048 }, {} },
            { "FAT16, a file deleted before the last", 16 << 20, { "-F", "16", "-s", "4" }, { 3000, 300000, 5000 }, { 1 } },
            { "FAT32", 36 << 20, { "-F", "32", "-s", "1" }, { 5000, 123456 }, {} },
        };

        for (const auto& row : rows)
        {
            SCOPED_TRACE (row.Case);
            // The image is recreated for each row: ofstream truncates it, and resize_file then
            // extends it to DataSize with zeros.
            const std::string image = Directory / "fat.img";
            std::ofstream (image).close();
            std::filesystem::resize_file (image, row.DataSize);
            std::list<std::string> mkfs (row.MkfsOptions.begin(), row.MkfsOptions.end());
            mkfs.push_back (image);
            Tool ("mkfs.fat", mkfs);

            std::vector<std::string> files;
            for (size_t size : row.FileSizes)
            {
                // Files are named file0, file1, … in copy order, and DeletedFiles refers to these
                // indices.
                const std::string name = "file" + std::to_string (files.size());
                const Bytes content = Random.Bytes (size);
                std::ofstream (Directory / name, std::ios::binary).write (reinterpret_cast<const char*> (content.data()),
                    static_cast<std::streamsize> (size));
                // Each file is written to the host first, because mcopy copies from a host path
                // into the root of the image.
                Tool ("mcopy", { "-i", image, Directory / name, "::/" + name });
                files.push_back (name);
            }
            for (size_t deleted : row.DeletedFiles)
                Tool ("mdel", { "-i", image, "::/" + files[deleted] });
            // Names leave the list only after mdel has run for every index, so Measure follows no
            // chain of a deleted file; those clusters are then free in the FAT and do not count as
            // in use.
            for (size_t deleted : row.DeletedFiles)
                files.erase (files.begin() + static_cast<long> (deleted));

            const FatGeometry fat = Measure (image, files);
            // Clusters are numbered from 2, so cluster n ends at DataStart + (n - 1) ×
            // ClusterSize. With last cluster 10 and clusters of 2048 bytes that is DataStart +
            // 18432; with no files (1) it is DataStart itself.
            const uint64 usedEnd = fat.DataStart + (fat.LastClusterInUse - 1) * fat.ClusterSize;
            ASSERT_LE (usedEnd, row.DataSize);
            const uint64 freeBehind = row.DataSize - usedEnd;

            // Only what is in use goes into the volume; the rest of its data
            // area holds random bytes, as free space of a volume does.
            const TestVolume volume (Directory / "volume.img", row.DataSize + 2 * TestVolume::SecondGenerationDataOffset, "password", Pkcs5HmacWhirlpool(), Random);
            volume.WriteData (0, ReadFile (image, usedEnd));

            const uint64 maxSize = Core.GetMaxHiddenVolumeSize (volume.Open ("password"));

            // The FAT type is taken from the first five letters of the case name, so a new row
            // must begin its name with FAT12, FAT16 or FAT32.
            const uint64 entryBits = std::string (row.Case).compare (0, 5, "FAT12") == 0 ? 12 : std::string (row.Case).compare (0, 5, "FAT16") == 0 ? 16 : 32;
            if (entryBits == 12)
            {
                // FAT12 entries span word boundaries, so only a range is checked: no more than the
                // free space, and no less than two clusters under it.
                EXPECT_LE (maxSize, freeBehind);
                EXPECT_GE (maxSize, freeBehind - 2 * fat.ClusterSize);
            }
            else
            {
                const uint64 entriesPerWord = 32 / entryBits;
                // A 32-bit word holds two FAT16 entries or one FAT32 entry. For FAT16 with last
                // cluster 7, the word starts at entry 6, and the expected size is DataSize -
                // DataStart - 7 clusters. That is one cluster below freeBehind (DataSize -
                // DataStart - 6 clusters); with last cluster 6 it is two below. For FAT32 it is
                // always two below.
                const uint64 firstEntryOfWord = fat.LastClusterInUse - fat.LastClusterInUse % entriesPerWord;
                EXPECT_EQ (row.DataSize - fat.DataStart - fat.ClusterSize - firstEntryOfWord * fat.ClusterSize, maxSize);
                // Whatever the position in the word, at least one cluster of free space is held
                // back.
                EXPECT_LT (maxSize, freeBehind);
            }
        }
    }

    // Each row writes an otherwise zero boot sector carrying one type string. The string is
    // absent, the name of another filesystem at the OEM-name offset 3, a FAT type at the offset of
    // the other FAT family, or lower case. Every row must be refused with ParameterIncorrect
    // thrown from CoreBase::GetMaxHiddenVolumeSize.
    TEST_F (CoreHiddenVolumeSizeTest, AnOuterVolumeWithoutFatIsRefused)
    {
        const TestVolume volume (Directory / "volume.img", 1 << 20, "password", Pkcs5HmacWhirlpool(), Random);
        const struct { const char* Case; size_t Offset; std::string Text; } rows[] = {
            { "zeros", 0, "" },
            { "NTFS", 3, "NTFS    " },
            { "exFAT", 3, "EXFAT   " },
            { "FAT12 at the FAT32 place", 82, "FAT12" },
            { "FAT32 at the FAT16 place", 54, "FAT32" },
            { "lower case", 54, "fat16" },
        };
        for (const auto& row : rows)
        {
            // A fresh zero sector for each row, so no field of an earlier row carries over.
            Bytes bootSector (512, 0);
            PutText (bootSector, row.Offset, row.Text);
            volume.WriteData (0, bootSector);
            SCOPED_TRACE (row.Case);
            EXPECT_THROW_AT (Core.GetMaxHiddenVolumeSize (volume.Open ("password")), ParameterIncorrect,
                "Varnholde::CoreBase::GetMaxHiddenVolumeSize");
        }
    }

    // The boot sector is whatever the outer volume holds: a geometry that
    // does not fit the volume is refused rather than read outside it or
    // answered with more than the volume has.
    TEST_F (CoreHiddenVolumeSizeTest, ABootSectorThatDoesNotFitTheVolumeIsRefused)
    {
        const TestVolume volume (Directory / "volume.img", 1 << 20, "password", Pkcs5HmacWhirlpool(), Random);
        const uint64 dataSize = volume.GetDataSize();

        struct Geometry
        {
            uint64 SectorsPerCluster = 4;
            uint64 ReservedSectors = 1;
            uint64 Fats = 2;
            uint64 RootEntries = 512;
            uint64 FatSectors = 4;
        };
        // Refused rows either cannot describe a volume (zero sectors per cluster) or put the FATs,
        // reserved area or root directory past the volume. For example, 255 FATs of 100 sectors
        // take 13056000 bytes, and 0xFFFF root entries of 32 bytes take 2097120, both beyond 1
        // MiB. Accepted rows are odd but fit.
        const struct { const char* Case; const char* Type; Geometry Boot; bool Refused; } rows[] = {
            { "sound", "FAT16", Geometry(), false },
            { "no sectors per cluster", "FAT16", { 0, 1, 2, 512, 4 }, true },
            { "a FAT larger than the volume", "FAT16", { 4, 1, 2, 512, 0xFFFF }, true },
            { "a FAT beyond the end", "FAT16", { 4, 0xFFFF, 2, 512, 4 }, true },
            { "a root directory larger than the volume", "FAT16", { 4, 1, 2, 0xFFFF, 4 }, true },
            { "255 FATs", "FAT16", { 4, 1, 255, 512, 100 }, true },
            { "a FAT32 FAT of 2^32 - 1 sectors", "FAT32", { 4, 32, 2, 0, 0xFFFFFFFF }, true },
            { "the FAT over the boot sector", "FAT12", { 4, 0, 2, 512, 1 }, false },
            { "no FAT at all", "FAT16", { 4, 1, 2, 512, 0 }, false },
            { "no FAT and no reserved sectors", "FAT32", { 4, 0, 0, 0, 0 }, false },
            { "the largest clusters", "FAT16", { 255, 1, 2, 512, 4 }, false },
        };

        for (const auto& row : rows)
        {
            SCOPED_TRACE (row.Case);
            Bytes bootSector (512, 0);
            const bool fat32 = std::string (row.Type) == "FAT32";
            PutText (bootSector, fat32 ? 82 : 54, row.Type);
            // Bytes per sector at offset 11 is 512 in every row. The FAT length goes to the 32-bit
            // field at 36 for FAT32 and to the 16-bit field at 22 otherwise, matching the type
            // string at 82 or 54.
            PutLittleEndian (bootSector, 11, 512, 2);
            PutLittleEndian (bootSector, 13, row.Boot.SectorsPerCluster, 1);
            PutLittleEndian (bootSector, 14, row.Boot.ReservedSectors, 2);
            PutLittleEndian (bootSector, 16, row.Boot.Fats, 1);
            PutLittleEndian (bootSector, 17, row.Boot.RootEntries, 2);
            PutLittleEndian (bootSector, fat32 ? 36 : 22, row.Boot.FatSectors, fat32 ? 4 : 2);
            // The boot-sector signature in the last two bytes.
            PutLittleEndian (bootSector, 510, 0xAA55, 2);
            volume.WriteData (0, bootSector);
            // A FAT whose first entries alone are in use.
            if (row.Boot.ReservedSectors > 0 && row.Boot.FatSectors > 0 && row.Boot.FatSectors <= 8)
            {
                Bytes fat (row.Boot.FatSectors * 512, 0);
                // Only the first 32-bit word is nonzero; the rest of the FAT reads as free.
                PutLittleEndian (fat, 0, 0xFFFFFFF8, 4);
                volume.WriteData (row.Boot.ReservedSectors * 512, fat);
            }

            if (row.Refused)
            {
                EXPECT_THROW_AT (Core.GetMaxHiddenVolumeSize (volume.Open ("password")), ParameterIncorrect,
                    "Varnholde::CoreBase::GetMaxHiddenVolumeSize");
            }
            else
            {
                // A geometry that is accepted, however odd, still must not yield more than the
                // volume's data size.
                EXPECT_LE (Core.GetMaxHiddenVolumeSize (volume.Open ("password")), dataSize);
            }
        }

        // The sound geometry: the FAT's first word is the last in use.
        Bytes bootSector (512, 0);
        PutText (bootSector, 54, "FAT16");
        PutLittleEndian (bootSector, 13, 4, 1);
        PutLittleEndian (bootSector, 14, 1, 2);
        PutLittleEndian (bootSector, 16, 2, 1);
        PutLittleEndian (bootSector, 17, 512, 2);
        PutLittleEndian (bootSector, 22, 4, 2);
        volume.WriteData (0, bootSector);
        // The FAT is rewritten, so this check does not depend on what the rows above left at
        // sector 1.
        Bytes fat (4 * 512, 0);
        PutLittleEndian (fat, 0, 0xFFFFFFF8, 4);
        volume.WriteData (512, fat);
        // 1 reserved sector, 2 FATs of 4 sectors and 512 root entries of 32 bytes: 512 + 4096 +
        // 16384 = 20992 bytes. The first word, holding FAT16 entries 0 and 1, is the last in use,
        // so counting from entry 0 leaves out exactly one spare cluster of 4 × 512 = 2048 bytes.
        const uint64 dataStart = 512 + 2 * 4 * 512 + 512 * 32;
        EXPECT_EQ (dataSize - dataStart - 2048, Core.GetMaxHiddenVolumeSize (volume.Open ("password")));
    }
}
