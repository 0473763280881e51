/*
 * Tests slot numbering in TableCore with the mount prefix set through the environment: the valid
 * range, the first free slot, slot availability, lookup of mounted volumes, and filling in a slot
 * and mount point for a mount. A slot counts as used when a mounted volume has its number or when
 * a filesystem is mounted on its default mount point. Tests build this state with AddMountedVolume
 * and AddMountedFilesystem before they query the core.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "tests/core/object/TableCore.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        // A slot's default mount point is Prefix followed by its number, e.g. slot 7 gives
        // /srv/varnholde-slots/v7.
        const std::string Prefix = "/srv/varnholde-slots/v";

        std::string DefaultMountPoint (VolumeSlotNumber slot)
        {
            return Prefix + std::to_string (slot);
        }
    }

    // Slots in use are those of mounted volumes and those whose default
    // mount point already has something mounted on it.
    class CoreSlotRulesTest : public ::testing::Test
    {
    protected:
        // MountPrefix is declared before Core, so the variable is set before Core is constructed,
        // and it stays set until the fixture ends.
        CoreSlotRulesTest () : MountPrefix ("VARNHOLDE_MOUNT_PREFIX", Prefix) { }

        // Volumes are given the paths /volumes/N. Filesystems are mounted from /dev/sdzN on the
        // default mount point of slot N, which takes that slot without any volume.
        void UseSlots (const std::vector<VolumeSlotNumber>& volumeSlots, const std::vector<VolumeSlotNumber>& mountedDirectories)
        {
            for (VolumeSlotNumber slot : volumeSlots)
                Core.AddMountedVolume (slot, "/volumes/" + std::to_string (slot));
            for (VolumeSlotNumber slot : mountedDirectories)
                Core.AddMountedFilesystem ("/dev/sdz" + std::to_string (slot), DefaultMountPoint (slot));
        }

        EnvironmentVariable MountPrefix;
        TableCore Core;
    };

    TEST_F (CoreSlotRulesTest, SlotsRunFromOneToSixtyFour)
    {
        // The bounds 0 and 65 lie just outside the range, and 0xFFFFFFFF is the largest value.
        const struct { VolumeSlotNumber Slot; bool Valid; } rows[] = {
            { 0, false }, { 1, true }, { 2, true }, { 63, true }, { 64, true }, { 65, false }, { 0xFFFFFFFF, false },
        };

        EXPECT_EQ (1u, Core.GetFirstSlotNumber());
        EXPECT_EQ (64u, Core.GetLastSlotNumber());
        for (const auto& row : rows)
            EXPECT_EQ (row.Valid, Core.IsSlotNumberValid (row.Slot)) << "slot " << row.Slot;
    }

    // Start 0 searches from the first slot. A nonzero Start begins the search there, and that slot
    // is returned when free.
    TEST_F (CoreSlotRulesTest, TheFirstFreeSlotSkipsVolumesAndMountedDirectories)
    {
        const struct
        {
            const char* Case;
            std::vector<VolumeSlotNumber> VolumeSlots;
            std::vector<VolumeSlotNumber> MountedDirectories;
            VolumeSlotNumber Start;
            VolumeSlotNumber Expected;
        } rows[] = {
            { "nothing mounted", {}, {}, 0, 1 },
            { "slot 1 used by a volume, its directory free", { 1 }, {}, 0, 2 },
            { "something mounted by hand on the directory of slot 1", {}, { 1 }, 0, 2 },
            { "volumes and a mounted directory", { 1, 2 }, { 3 }, 0, 4 },
            { "a gap is taken", { 1, 3 }, {}, 0, 2 },
            { "from a start", {}, {}, 5, 5 },
            { "from a start, skipping", { 5 }, { 6 }, 5, 7 },
            { "the last slot", {}, {}, 64, 64 },
        };

        for (const auto& row : rows)
        {
            // A fresh core for each row keeps one row's mounts out of the next.
            TableCore core;
            for (VolumeSlotNumber slot : row.VolumeSlots)
                core.AddMountedVolume (slot, "/volumes/" + std::to_string (slot));
            // The device does not matter here; only the mount point makes a slot used.
            for (VolumeSlotNumber slot : row.MountedDirectories)
                core.AddMountedFilesystem ("/dev/sdz", DefaultMountPoint (slot));

            EXPECT_EQ (row.Expected, core.GetFirstFreeSlotNumber (row.Start)) << row.Case;
        }
    }

    TEST_F (CoreSlotRulesTest, NoFreeSlotIsVolumeSlotUnavailable)
    {
        // A start past slot 64 leaves nothing to search.
        EXPECT_THROW_AT (Core.GetFirstFreeSlotNumber (65), VolumeSlotUnavailable, "Varnholde::CoreBase::GetFirstFreeSlotNumber");
        EXPECT_THROW_AT (Core.GetFirstFreeSlotNumber (70), VolumeSlotUnavailable, "Varnholde::CoreBase::GetFirstFreeSlotNumber");

        std::vector<VolumeSlotNumber> everySlot;
        for (VolumeSlotNumber slot = 1; slot <= 63; ++slot)
            everySlot.push_back (slot);
        // Volumes on 1 to 63 and a mounted filesystem on 64 leave no slot free.
        UseSlots (everySlot, { 64 });
        EXPECT_THROW_AT (Core.GetFirstFreeSlotNumber(), VolumeSlotUnavailable, "Varnholde::CoreBase::GetFirstFreeSlotNumber");
    }

    TEST_F (CoreSlotRulesTest, ASlotIsAvailableWhenNeitherAVolumeNorAFilesystemHoldsIt)
    {
        UseSlots ({ 2 }, { 3 });

        EXPECT_TRUE (Core.IsSlotNumberAvailable (1));
        EXPECT_FALSE (Core.IsSlotNumberAvailable (2));
        EXPECT_FALSE (Core.IsSlotNumberAvailable (3));
        // An out-of-range slot throws from the mapping to a mount point instead of reporting
        // false.
        EXPECT_THROW_AT (Core.IsSlotNumberAvailable (0), ParameterIncorrect, "Varnholde::CoreUnix::SlotNumberToMountPoint");
        EXPECT_THROW_AT (Core.IsSlotNumberAvailable (65), ParameterIncorrect, "Varnholde::CoreUnix::SlotNumberToMountPoint");
    }

    TEST_F (CoreSlotRulesTest, MountedVolumesAreFoundBySlotAndByPath)
    {
        UseSlots ({ 4, 9 }, {});

        // Found by slot only for the numbers that UseSlots gave volumes; slot 5 has none.
        ASSERT_TRUE (Core.GetMountedVolume (VolumeSlotNumber (9)));
        EXPECT_EQ (9u, Core.GetMountedVolume (VolumeSlotNumber (9))->SlotNumber);
        EXPECT_FALSE (Core.GetMountedVolume (VolumeSlotNumber (5)));

        const VolumePath mounted (StringConverter::ToWide ("/volumes/4"));
        ASSERT_TRUE (Core.GetMountedVolume (mounted));
        EXPECT_EQ (4u, Core.GetMountedVolume (mounted)->SlotNumber);
        EXPECT_TRUE (Core.IsVolumeMounted (mounted));
        EXPECT_FALSE (Core.IsVolumeMounted (VolumePath (StringConverter::ToWide ("/volumes/5"))));
    }

    TEST_F (CoreSlotRulesTest, CoalescingFillsInWhatTheCallerLeftOpen)
    {
        const struct
        {
            const char* Case;
            VolumeSlotNumber Slot;
            const char* MountPoint;     // nullptr: none given
            bool NoFilesystem;
            VolumeSlotNumber ExpectedSlot;
            const char* ExpectedMountPoint;     // nullptr: stays null
        } rows[] = {
            { "nothing given", 0, nullptr, false, 2, "/srv/varnholde-slots/v2" },
            { "no filesystem: only the slot", 0, nullptr, true, 2, nullptr },
            { "an empty mount point counts as none", 0, "", false, 2, "/srv/varnholde-slots/v2" },
            { "the slot from a default mount point", 0, "/srv/varnholde-slots/v7", false, 7, "/srv/varnholde-slots/v7" },
            { "a mount point outside the prefix is kept", 0, "/home/user/volume", false, 2, "/home/user/volume" },
            { "a given slot", 5, nullptr, false, 5, "/srv/varnholde-slots/v5" },
            { "a given slot and mount point", 6, "/home/user/volume", false, 6, "/home/user/volume" },
            { "a given slot without filesystem", 6, nullptr, true, 6, nullptr },
        };

        // Slot 1 is held by a volume and slot 3 by a mounted directory, so 2 is the first free
        // slot in the rows.
        UseSlots ({ 1 }, { 3 });
        for (const auto& row : rows)
        {
            MountOptions options;
            options.SlotNumber = row.Slot;
            if (row.MountPoint)
                options.MountPoint.Reset (new DirectoryPath (row.MountPoint));
            options.NoFilesystem = row.NoFilesystem;

            Core.CoalesceSlotNumberAndMountPoint (options);

            // A slot of 0 in a row means none was given, and the first free slot, 2, is expected.
            EXPECT_EQ (row.ExpectedSlot, options.SlotNumber) << row.Case;
            if (row.ExpectedMountPoint)
            {
                ASSERT_TRUE (options.MountPoint) << row.Case;
                EXPECT_EQ (StringConverter::ToWide (row.ExpectedMountPoint), std::wstring (*options.MountPoint)) << row.Case;
            }
            else
            {
                EXPECT_FALSE (options.MountPoint) << row.Case;
            }
        }
    }

    TEST_F (CoreSlotRulesTest, CoalescingRefusesSlotsInUseAndOutOfRange)
    {
        UseSlots ({ 1 }, { 3 });

        // Slot 0 with the default mount point v1 takes slot 1 from that path, and slot 1 is in
        // use.
        const struct { VolumeSlotNumber Slot; const char* MountPoint; } unavailable[] = {
            { 1, nullptr },
            { 3, nullptr },
            { 0, "/srv/varnholde-slots/v1" },
        };
        for (const auto& row : unavailable)
        {
            MountOptions options;
            options.SlotNumber = row.Slot;
            if (row.MountPoint)
                options.MountPoint.Reset (new DirectoryPath (row.MountPoint));
            EXPECT_THROW_AT (Core.CoalesceSlotNumberAndMountPoint (options), VolumeSlotUnavailable,
                "Varnholde::CoreBase::CoalesceSlotNumberAndMountPoint");
        }

        // Numbers taken from a mount point are checked by the mapping back.
        const struct { VolumeSlotNumber Slot; const char* MountPoint; } outOfRange[] = {
            { 65, nullptr },
            { 0, "/srv/varnholde-slots/v99" },
        };
        for (const auto& row : outOfRange)
        {
            MountOptions options;
            options.SlotNumber = row.Slot;
            if (row.MountPoint)
                options.MountPoint.Reset (new DirectoryPath (row.MountPoint));
            EXPECT_THROW_AT (Core.CoalesceSlotNumberAndMountPoint (options), ParameterIncorrect, "Varnholde::CoreUnix::SlotNumberToMountPoint");
        }
    }

    // A mount directory of the caller's own leaves the slot to the mount:
    // when another mount takes the free slot found before it is checked
    // again, this one takes the next free slot instead of failing. (A
    // default mount point names its slot, which is refused when taken.)
    TEST_F (CoreSlotRulesTest, ASlotTakenMeanwhileGivesWayToTheNextFreeOneForAMountDirectoryOfTheCallers)
    {
        // The second look at the mounted volumes finds slot 1 taken.
        class RacedCore : public TableCore
        {
        public:
            // Counts every look at the mounted volumes. At the second look a volume appears on
            // slot 1, after the first look found that slot free.
            VolumeInfoList GetMountedVolumes (const VolumePath& volumePath = VolumePath()) const override
            {
                if (++Looks == 2)
                    const_cast<RacedCore*> (this)->AddMountedVolume (1, "/volumes/other");
                return TableCore::GetMountedVolumes (volumePath);
            }

            mutable int Looks = 0;
        };

        RacedCore core;
        MountOptions options;
        options.MountPoint.Reset (new DirectoryPath ("/home/user/volume"));
        core.CoalesceSlotNumberAndMountPoint (options);
        // Slot 1 was free at the first look but taken at the second, so the mount moves on to 2
        // and keeps its own directory.
        EXPECT_EQ (2u, options.SlotNumber);
        EXPECT_EQ (L"/home/user/volume", std::wstring (*options.MountPoint));
    }
}
