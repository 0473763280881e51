/*
 * Tests of FatFormatter's two entry points. ComputeParameters derives a FAT layout from an area
 * size, a cluster size (0 for the default) and a sector size. Format passes the formatted sectors
 * one by one to a WriteSectorCallback. SectorRecorder keeps every sector Format passes, so tests
 * can read boot sector fields and compare whole sectors with a FatImage built from the same
 * parameters. LiteralLayout and EstimatedType restate the layout rules on their own, and
 * CheckGeometry holds a layout against the cluster ranges that the named drivers all read alike.
 * The random number generator runs for the whole suite because Format draws the volume ID from it.
 */
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/creator/FatFormatter.h"
#include "core/system/RandomNumberGenerator.h"
#include "platform/PlatformExceptions.h"
#include "tests/core/creator/FatImage.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        const uint64 KiB = 1024;
        const uint64 MiB = 1024 * KiB;
        const uint64 GiB = 1024 * MiB;
        const uint64 TiB = 1024 * GiB;

        // Keeps every sector; answers false from sector number StopFrom on.
        class SectorRecorder : public FatFormatter::WriteSectorCallback
        {
        public:
            // The default value never answers false.
            explicit SectorRecorder (size_t stopFrom = std::numeric_limits<size_t>::max()) : StopFrom (stopFrom) { }

            bool operator() (const BufferPtr& sector) override
            {
                Sectors.emplace_back (sector.GetData(), sector.GetData() + sector.Size());
                // Compares the index of the sector just kept, so with StopFrom 0 the very first
                // sector gets false. The sector is kept either way.
                return Sectors.size() - 1 < StopFrom;
            }

            std::vector<byte> VolumeId () const
            {
                // Offset 22 holds the 16-bit sectors per FAT, which is zero for FAT32. FAT32 boot
                // sectors keep the four ID bytes at 67, the other types at 39.
                const size_t offset = ReadLittleEndian (Sectors.at (0), 22, 2) == 0 ? 67 : 39;
                return std::vector<byte> (Sectors[0].begin() + offset, Sectors[0].begin() + offset + 4);
            }

            // Copies of every sector passed, in the order they were passed.
            std::vector<std::vector<byte> > Sectors;

        private:
            const size_t StopFrom;
        };

        class FatFormatterTest : public ::testing::Test
        {
        protected:
            // VolumeIdIsDrawnFromTheRunningGenerator stops the generator and starts it again, so
            // the suite still ends with one Stop.
            static void SetUpTestSuite () { RandomNumberGenerator::Start(); }
            static void TearDownTestSuite () { RandomNumberGenerator::Stop(); }
        };

        // The fields that decide a layout. They are compared through Describe, so a mismatch shows
        // all of them.
        struct Geometry
        {
            uint32 FatType;
            uint32 SectorsPerCluster;
            uint32 ReservedSectors;
            uint32 SectorsPerFat;
            uint32 RootDirectorySectors;
            int64 ClusterCount;
        };

        std::string Describe (const Geometry& g)
        {
            std::ostringstream text;
            text << "FAT" << g.FatType << " C " << g.SectorsPerCluster << " reserved " << g.ReservedSectors << " FAT " << g.SectorsPerFat
                 << " root " << g.RootDirectorySectors << " clusters " << g.ClusterCount;
            return text.str();
        }

        Geometry Of (const FatFormatter::Parameters& p)
        {
            return Geometry { p.FatType, p.SectorsPerCluster, p.ReservedSectors, p.SectorsPerFat, p.RootDirectorySectors, p.ClusterCount };
        }

        bool operator== (const Geometry& a, const Geometry& b)
        {
            return a.FatType == b.FatType && a.SectorsPerCluster == b.SectorsPerCluster && a.ReservedSectors == b.ReservedSectors
                && a.SectorsPerFat == b.SectorsPerFat && a.RootDirectorySectors == b.RootDirectorySectors && a.ClusterCount == b.ClusterCount;
        }

        // The cluster counts that every FAT driver reads as the type: Linux
        // and dosfstools switch types at 4085 and 65525 clusters; mtools
        // reads FAT16 from 4096 clusters on only, and FAT32 below 0x0FFFFFF5.
        int64 MaxClusters (uint32 fatType)
        {
            return fatType == 12 ? 4084 : fatType == 16 ? 65524 : 0x0FFFFFF4;
        }

        int64 MinClusters (uint32 fatType)
        {
            // Together with MaxClusters, these leave 4085 to 4095 clusters to no type: the count
            // is above FAT12's maximum and below the FAT16 minimum that mtools accepts.
            return fatType == 12 ? 1 : fatType == 16 ? 4096 : 65525;
        }

        // The layout rules followed literally for one type: every FAT sized
        // for the clusters the area would hold without FATs. The clusters
        // are those really left beside the metadata.
        Geometry LiteralLayout (int64 n, int64 s, int64 c, uint32 fatType)
        {
            // 16384 bytes of root directory in whole sectors: 32 sectors of 512 bytes, or 4 of
            // 4096.
            const int64 rootSectors = (s + 16383) / s;
            // Layouts other than FAT32 start with 2 reserved sectors; the FAT size is computed
            // below.
            Geometry g { fatType, uint32 (c), 2, 0, uint32 (rootSectors), 0 };
            if (fatType == 32)
            {
                g.ReservedSectors = 32;
                // k counts the clusters of the area less the reserved sectors only. Each cluster
                // needs a 4-byte FAT entry, rounded up to whole sectors.
                int64 k = (n - 32) / c;
                g.SectorsPerFat = uint32 ((4 * k + s - 1) / s);
                // For 523 MiB (1071104 sectors, 8 per cluster), 32 reserved sectors give a FAT of
                // 1046 sectors, and 32 + 2092 leaves 4 over a multiple of 8. The FAT stays at 1046
                // while reserved climbs to 36, where 36 + 2092 = 2128 is a multiple of 8.
                while (s == 512 && (g.ReservedSectors + 2 * g.SectorsPerFat) % 8 != 0)
                {
                    ++g.ReservedSectors;
                    k = (n - g.ReservedSectors) / c;
                    g.SectorsPerFat = uint32 ((4 * k + s - 1) / s);
                }
                // The FAT32 root directory is one cluster inside the data area, so it is not
                // subtracted below but counted among the clusters.
                g.RootDirectorySectors = uint32 (c);
            }
            else
            {
                // FAT12 needs 1.5 bytes per entry, rounded up, and FAT16 needs 2. For 1 MiB of
                // 512-byte sectors: k = (2048 − 32 − 2) / 1 = 2014, which needs 3021 bytes, or 6
                // sectors, and leaves 2048 − 2 − 12 − 32 = 2002 clusters.
                const int64 k = (n - rootSectors - 2) / c;
                g.SectorsPerFat = uint32 (((fatType == 12 ? (3 * k + 1) / 2 : 2 * k) + s - 1) / s);
            }
            // The clusters left beside the metadata, which can fall short of the estimate k and so
            // below the type's minimum.
            g.ClusterCount = (n - g.ReservedSectors - 2 * int64 (g.SectorsPerFat) - (fatType == 32 ? 0 : g.RootDirectorySectors)) / c;
            return g;
        }

        // The type judged from the clusters the area would hold without FATs.
        uint32 EstimatedType (int64 n, int64 s, int64 c)
        {
            const int64 k = (n - (s + 16383) / s - 2) / c;
            // For 1 MiB of 512-byte sectors with one sector per cluster, k is 2014, so the type is
            // FAT12.
            return k > 65524 ? 32 : k > 4084 ? 16 : 12;
        }

        // What every FAT driver needs of a geometry; empty when it holds.
        std::string CheckGeometry (const FatFormatter::Parameters& p)
        {
            std::string problems;
            // Two FATs. The FAT32 root directory lies in the data area and does not count as
            // metadata.
            const int64 metadata = p.ReservedSectors + 2 * int64 (p.SectorsPerFat) + (p.FatType == 32 ? 0 : p.RootDirectorySectors);
            // The division drops any sectors too few to make a whole cluster.
            if (p.ClusterCount != (int64 (p.SectorCount) - metadata) / p.SectorsPerCluster)
                problems += "cluster count is not what the area holds; ";
            if (p.ClusterCount < MinClusters (p.FatType) || p.ClusterCount > MaxClusters (p.FatType))
                problems += "cluster count outside the type's range; ";
            // A FAT holds bits / FatType entries and needs one per cluster plus the two reserved
            // ones. For example, 6 FAT12 sectors of 512 bytes hold 2048 entries, enough for 2046
            // clusters.
            if (int64 (p.SectorsPerFat) * p.SectorSize * 8 / p.FatType < int64 (p.ClusterCount) + 2)
                problems += "FAT too short; ";
            // The reserved sectors and both FATs must add up to a multiple of 8 sectors, so the
            // data area starts at a multiple of 4096 bytes.
            if (p.FatType == 32 && p.SectorSize == 512 && (p.ReservedSectors + 2 * p.SectorsPerFat) % 8 != 0)
                problems += "data area not on a 4096-byte boundary; ";
            return problems;
        }
    }

    // Worked examples of the layout rules, 512-byte sectors unless stated,
    // default cluster size; clusters include the FAT32 root directory's.
    TEST_F (FatFormatterTest, WorkedExamples)
    {
        // Total16 and Total32 are the boot sector's 16-bit and 32-bit sector totals, only one of
        // them set. SectorsWritten is the reserved sectors, both FATs and the root directory.
        struct Example
        {
            const char* Name;
            uint64 DeviceSize;
            uint32 SectorSize;
            Geometry Expected;
            uint32 Total16;
            uint32 Total32;
            size_t SectorsWritten;
        };

        const Example examples[] = {
            { "smallest area a volume gets", 36864, 512, { 12, 1, 2, 1, 32, 36 }, 72, 0, 36 },
            { "1 MiB: one sector per cluster", 1 * MiB, 512, { 12, 1, 2, 6, 32, 2002 }, 2048, 0, 46 },
            { "2 MiB", 2 * MiB, 512, { 12, 2, 2, 6, 32, 2025 }, 4096, 0, 46 },
            { "32 MiB: sector count past 16 bits", 32 * MiB, 512, { 16, 2, 2, 128, 32, 32623 }, 0, 65536, 290 },
            { "100 MiB: FAT32 aligned already", 100 * MiB, 512, { 32, 2, 32, 800, 2, 101584 }, 0, 204800, 1634 },
            { "523 MiB: reserved area grown to align", 523 * MiB, 512, { 32, 8, 36, 1046, 8, 133622 }, 0, 1071104, 2136 },
            { "300 MiB of 4096-byte sectors", 300 * MiB, 4096, { 32, 1, 32, 75, 1, 76618 }, 0, 76800, 183 },
        };

        for (const Example& example : examples)
        {
            SCOPED_TRACE (example.Name);
            const FatFormatter::Parameters p = FatFormatter::ComputeParameters (example.DeviceSize, 0, example.SectorSize);
            EXPECT_EQ (Describe (example.Expected), Describe (Of (p)));

            SectorRecorder recorder;
            FatFormatter::Format (recorder, example.DeviceSize, 0, example.SectorSize);
            // Format writes the metadata and the root directory and nothing of the rest of the
            // data area. That is 2 + 2 × 6 + 32 = 46 sectors for 1 MiB and 32 + 2 × 800 + 2 = 1634
            // for 100 MiB.
            ASSERT_EQ (example.SectorsWritten, recorder.Sectors.size());

            const std::vector<byte>& boot = recorder.Sectors[0];
            // Boot sector fields sit at fixed offsets: bytes per sector at 11, sectors per cluster
            // at 13, reserved sectors at 14, the 16-bit total at 19 and the 32-bit total at 32.
            EXPECT_EQ (example.SectorSize, ReadLittleEndian (boot, 11, 2));
            EXPECT_EQ (example.Expected.SectorsPerCluster, ReadLittleEndian (boot, 13, 1));
            EXPECT_EQ (example.Expected.ReservedSectors, ReadLittleEndian (boot, 14, 2));
            EXPECT_EQ (example.Total16, ReadLittleEndian (boot, 19, 2));
            EXPECT_EQ (example.Total32, ReadLittleEndian (boot, 32, 4));
            if (example.Expected.FatType == 32)
            {
                // FAT32 leaves the 16-bit FAT size at zero and keeps its own FAT size at offset
                // 36.
                EXPECT_EQ (0u, ReadLittleEndian (boot, 22, 2));
                EXPECT_EQ (example.Expected.SectorsPerFat, ReadLittleEndian (boot, 36, 4));
                // The free count in FSInfo leaves out the cluster the root directory holds, giving
                // 101583 for 100 MiB.
                EXPECT_EQ (example.Expected.ClusterCount - 1, int64 (ReadLittleEndian (recorder.Sectors[1], 488, 4))) << "FSInfo free count";
            }
            else
            {
                EXPECT_EQ (example.Expected.SectorsPerFat, ReadLittleEndian (boot, 22, 2));
            }

            // Every recorded sector must match the image built from the same parameters and the
            // recorded volume ID.
            EXPECT_EQ ("", DescribeDifference (FatImage (p, recorder.VolumeId()), recorder.Sectors));
        }
    }

    // Every sector count up to 2 GiB, for each sector size: the geometry
    // satisfies every FAT driver, and it is the literal one wherever that
    // does; elsewhere the type was judged from a cluster count that the FATs
    // then reduced, and the next smaller type takes over (its reserved area
    // grown where the type's range demands). Beyond 2 GiB, a sample up to
    // 2^32 sectors.
    TEST_F (FatFormatterTest, GeometryAgreesWithEveryDriverForEverySize)
    {
        // A run of consecutive area sizes, in bytes, where the literal layout fell below its
        // type's minimum.
        struct Window
        {
            uint32 SectorSize;
            uint64 From;
            uint64 To;
        };

        // Where the literal rules give a type that the cluster count contradicts.
        const std::vector<Window> expectedWindows = {
            { 512, 4200448, 4228608 }, { 512, 67115008, 67641856 },
            { 1024, 4201472, 4230144 }, { 1024, 67116032, 67657728 },
            { 2048, 8386560, 8427520 }, { 2048, 134215680, 134787072 },
            { 4096, 16756736, 16822272 }, { 4096, 268414976, 269049856 },
        };
        std::vector<Window> windows;
        // Counts the sizes whose reserved area had to grow to keep the smaller type within its
        // range.
        size_t grownReservedAreas = 0;

        for (uint32 s : { 512u, 1024u, 2048u, 4096u })
        {
            // The smallest area tested is 36864 bytes, which is 72 sectors of 512 bytes or 9 of
            // 4096.
            const uint64 firstSectorCount = 36864 / s;
            const uint64 denseLimit = 2 * GiB / s;
            // Covers every sector count up to 2 GiB, then every 40961st count up to 2^32 − 1. n *
            // s is the area size in bytes.
            for (uint64 n = firstSectorCount; n <= 0xFFFFFFFFull; n += n < denseLimit ? 1 : 40961)
            {
                const FatFormatter::Parameters p = FatFormatter::ComputeParameters (n * s, 0, s);
                const std::string problems = CheckGeometry (p);
                if (!problems.empty())
                {
                    // Returns at the first failing size, so a broken rule is reported once rather
                    // than for each later size.
                    ADD_FAILURE() << n * s << " bytes of " << s << "-byte sectors: " << problems << Describe (Of (p));
                    return;
                }

                // The literal layout for the type the estimate picks, using the sectors per
                // cluster that ComputeParameters chose.
                const Geometry literal = LiteralLayout (int64 (n), s, p.SectorsPerCluster, EstimatedType (int64 (n), s, p.SectorsPerCluster));
                // Where the literal cluster count reaches the type's minimum, ComputeParameters
                // must give exactly that layout.
                if (literal.ClusterCount >= MinClusters (literal.FatType))
                {
                    if (!(literal == Of (p)))
                    {
                        ADD_FAILURE() << n * s << " bytes: " << Describe (Of (p)) << ", expected " << Describe (literal);
                        return;
                    }
                    continue;
                }

                // The smaller type, its reserved area grown only as far as
                // its range demands.
                const uint32 smallerType = literal.FatType == 32 ? 16 : 12;
                // The smaller type's literal layout. ComputeParameters must agree with it on type
                // and FAT size.
                Geometry smaller = LiteralLayout (int64 (n), s, p.SectorsPerCluster, smallerType);
                ASSERT_EQ (smallerType, p.FatType) << n * s;
                ASSERT_EQ (smaller.SectorsPerFat, p.SectorsPerFat) << n * s;
                // The smaller type has too many clusters, so the excess goes into the reserved
                // area. With 2 sectors per cluster and a literal count 10 over the maximum,
                // reserved becomes 2 + 10 × 2 = 22 and the count drops to the maximum.
                if (smaller.ClusterCount > MaxClusters (smallerType))
                {
                    ++grownReservedAreas;
                    ASSERT_EQ (MaxClusters (smallerType), int64 (p.ClusterCount)) << n * s;
                    ASSERT_EQ (2 + (smaller.ClusterCount - p.ClusterCount) * p.SectorsPerCluster, int64 (p.ReservedSectors)) << n * s;
                }
                else
                {
                    ASSERT_TRUE (smaller == Of (p)) << n * s;
                }

                // Consecutive fallback sizes with one sector size join a window: the previous
                // window is extended when it ended one sector before n.
                if (!windows.empty() && windows.back().SectorSize == s && windows.back().To == (n - 1) * s)
                    windows.back().To = n * s;
                else
                    windows.push_back (Window { s, n * s, n * s });
            }
        }

        // All eight windows, two for each sector size, must appear where listed and nowhere else.
        ASSERT_EQ (expectedWindows.size(), windows.size());
        for (size_t i = 0; i < windows.size(); ++i)
        {
            EXPECT_EQ (expectedWindows[i].SectorSize, windows[i].SectorSize);
            EXPECT_EQ (expectedWindows[i].From, windows[i].From);
            EXPECT_EQ (expectedWindows[i].To, windows[i].To);
        }
        // At least one size must have needed the grown reserved area.
        EXPECT_GT (grownReservedAreas, 0u);
    }

    // Sectors per cluster: by the area's size, or as given in bytes.
    TEST_F (FatFormatterTest, ClusterSizes)
    {
        // SectorsPerCluster is the expected result; ClusterSize 0 asks for the default.
        struct Case
        {
            uint64 DeviceSize;
            uint32 ClusterSize;
            uint32 SectorSize;
            uint32 SectorsPerCluster;
        };

        const Case cases[] = {
            { 1 * MiB, 0, 512, 1 },                     // 1 KiB from 1 MiB on, but not at 1 MiB itself
            { 1 * MiB + 511, 0, 512, 1 },               // the remainder is no part of the volume
            { 1 * MiB + 512, 0, 512, 2 },
            { 256 * MiB - 512, 0, 512, 2 },
            { 256 * MiB, 0, 512, 4 },
            { 512 * MiB, 0, 512, 8 },
            { 16 * GiB, 0, 512, 16 },
            { 32 * GiB, 0, 512, 32 },
            { 64 * GiB, 0, 512, 64 },
            { 128 * GiB, 0, 512, 128 },
            { 2 * TiB - 512, 0, 512, 128 },             // 128 KiB clusters are 256 sectors: at most 128
            { 16 * MiB, 0, 4096, 1 },                   // 1 KiB clusters of 4096-byte sectors: one sector
            { 512 * MiB, 0, 4096, 1 },
            { 16 * GiB, 0, 4096, 2 },
            { 2 * TiB, 0, 4096, 64 },
            { 16 * TiB - 4096, 0, 4096, 64 },
            { 100 * MiB, 4096, 512, 8 },                // as given
            { 100 * MiB, 511, 512, 2 },                 // smaller than a sector: the default
            { 100 * MiB, 64 * KiB, 512, 128 },
            { 1 * MiB, 4096, 512, 1 },                  // an area of 1 MiB or less: always one sector
            { 43700 * 512, 64 * KiB, 512, 128 },        // the FAT sized for the estimate lacks two entries
            { 32 * GiB + 128 * KiB, 512 * KiB, 4096, 128 },
        };

        for (const Case& c : cases)
        {
            SCOPED_TRACE (testing::Message() << c.DeviceSize << " bytes, cluster size " << c.ClusterSize << ", sector size " << c.SectorSize);
            const FatFormatter::Parameters p = FatFormatter::ComputeParameters (c.DeviceSize, c.ClusterSize, c.SectorSize);
            EXPECT_EQ (c.SectorsPerCluster, p.SectorsPerCluster);
            // Besides the cluster size, every case must also pass the driver checks.
            EXPECT_EQ ("", CheckGeometry (p)) << Describe (Of (p));
        }
    }

    // Areas and sizes a FAT filesystem cannot take are refused before
    // anything is written.
    TEST_F (FatFormatterTest, RefusedInputs)
    {
        struct Case
        {
            const char* Reason;
            uint64 DeviceSize;
            uint32 ClusterSize;
            uint32 SectorSize;
        };

        const Case cases[] = {
            { "sector size 0", 1 * MiB, 0, 0 },
            { "sector smaller than a boot sector", 1 * MiB, 0, 256 },
            { "sector size no power of two", 3 * MiB, 0, 1536 },
            { "sector size no power of two", 3 * MiB, 0, 3072 },
            { "sector larger than FAT takes", 64 * MiB, 0, 8192 },
            { "metadata and no cluster", 36 * 512, 0, 512 },
            { "less than the metadata", 8192, 0, 512 },
            { "cluster of 3 sectors", 100 * MiB, 3 * 512, 512 },
            { "cluster of 256 sectors", 100 * MiB, 256 * 512, 512 },
            { "more clusters than FAT32 numbers", 0xFFFFFFFFull * 512, 512, 512 },
        };

        for (const Case& c : cases)
        {
            SCOPED_TRACE (c.Reason);
            // ComputeParameters refuses each case with ParameterIncorrect.
            EXPECT_THROW_AT (FatFormatter::ComputeParameters (c.DeviceSize, c.ClusterSize, c.SectorSize),
                ParameterIncorrect, "Varnholde::FatFormatter::ComputeParameters");

            SectorRecorder recorder;
            // Format refuses too, before its callback ever runs.
            EXPECT_THROW (FatFormatter::Format (recorder, c.DeviceSize, c.ClusterSize, c.SectorSize), ParameterIncorrect);
            EXPECT_EQ (0u, recorder.Sectors.size());
        }

        // The smallest area that holds the metadata and one cluster.
        EXPECT_EQ (1u, FatFormatter::ComputeParameters (37 * 512, 0, 512).ClusterCount);

        // 2^32 sectors or more: the formatting's own refusal.
        for (uint32 sectorSize : { 512u, 4096u })
        {
            // Exactly 2^32 sectors, one more than a 32-bit total can hold.
            const uint64 tooLarge = (uint64 (1) << 32) * sectorSize;
            SectorRecorder recorder;
            EXPECT_THROW_AT (FatFormatter::Format (recorder, tooLarge, 0, sectorSize), ParameterIncorrect, "Varnholde::FatFormatter::Format");
            EXPECT_EQ (0u, recorder.Sectors.size());
            // One byte less is one sector less, because the partial sector is dropped; the
            // resulting 2^32 − 1 sectors are still accepted.
            EXPECT_EQ (0xFFFFFFFFu, FatFormatter::ComputeParameters (tooLarge - 1, 0, sectorSize).SectorCount);
        }
    }

    // The reserved sectors go out whatever the callback answers; from the
    // first FAT sector on, a false answer is the last sector passed.
    TEST_F (FatFormatterTest, CallbackStopsTheFormattingFromTheFirstFatSectorOn)
    {
        for (uint64 deviceSize : { 2 * MiB, 32 * MiB, 100 * MiB })
        {
            const FatFormatter::Parameters p = FatFormatter::ComputeParameters (deviceSize, 0, 512);
            const size_t reserved = p.ReservedSectors;
            // Every sector Format writes: the reserved sectors, both FATs and the root directory.
            const size_t all = reserved + 2 * size_t (p.SectorsPerFat) + p.RootDirectorySectors;

            struct Case
            {
                size_t StopFrom;
                size_t Received;
            };
            // StopFrom values up to reserved all end after the first FAT sector, because a false
            // answer for a reserved sector does not stop the formatting. Later on, the sector
            // answered false is the last one passed. StopFrom equal to all is never reached.
            const Case cases[] = {
                { 0, reserved + 1 },
                { 1, reserved + 1 },
                { reserved - 1, reserved + 1 },
                { reserved, reserved + 1 },
                { reserved + p.SectorsPerFat + 1, reserved + p.SectorsPerFat + 2 },
                { all - 1, all },
                { all, all },
            };

            for (const Case& c : cases)
            {
                SCOPED_TRACE (testing::Message() << deviceSize << " bytes, false from sector " << c.StopFrom);
                SectorRecorder recorder (c.StopFrom);
                FatFormatter::Format (recorder, deviceSize, 0, 512);
                ASSERT_EQ (c.Received, recorder.Sectors.size());

                // The sectors received before the stop must match the first sectors of the full
                // image.
                const FatImage expected (p, recorder.VolumeId());
                for (size_t i = 0; i < recorder.Sectors.size(); ++i)
                    ASSERT_EQ (expected.Sector (i), recorder.Sectors[i]) << "sector " << i;
            }
        }
    }

    // Two formats draw different volume IDs from the generator; without a running generator,
    // Format fails before writing anything.
    TEST_F (FatFormatterTest, VolumeIdIsDrawnFromTheRunningGenerator)
    {
        SectorRecorder first, second;
        FatFormatter::Format (first, 100 * MiB, 0, 512);
        FatFormatter::Format (second, 100 * MiB, 0, 512);
        EXPECT_NE (first.VolumeId(), second.VolumeId());
        // For 100 MiB, sector 6 of the reserved area carries a copy of the boot sector, volume ID
        // included.
        EXPECT_EQ (first.Sectors[0], first.Sectors[6]) << "the backup boot sector differs";

        RandomNumberGenerator::Stop();
        SectorRecorder recorder;
        // NotInitialized comes from the generator's GetData, and no sector is passed before it.
        EXPECT_THROW_AT (FatFormatter::Format (recorder, 2 * MiB, 0, 512), NotInitialized, "Varnholde::RandomNumberGenerator::GetData");
        EXPECT_EQ (0u, recorder.Sectors.size());
        // Started again so that later tests of the suite find it running.
        RandomNumberGenerator::Start();
    }

    // An exception thrown by the callback reaches the caller of Format.
    TEST_F (FatFormatterTest, CallbackExceptionsPassThrough)
    {
        struct FailingWriter : FatFormatter::WriteSectorCallback
        {
            size_t Calls = 0;
            bool operator() (const BufferPtr&) override
            {
                if (++Calls == 3)
                    throw std::runtime_error ("device full");
                return true;
            }
        } writer;

        EXPECT_THROW (FatFormatter::Format (writer, 2 * MiB, 0, 512), std::runtime_error);
        // Exactly three calls: Format makes no further call after the throw.
        EXPECT_EQ (3u, writer.Calls);
    }
}
