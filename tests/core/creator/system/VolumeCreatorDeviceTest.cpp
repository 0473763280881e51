/*
 * Tests that VolumeCreator, driven through CoreLinux, makes volumes on loop block devices. The
 * cases are normal volumes on devices of 512- and 4096-byte sectors (quick or filled), a hidden
 * volume inside an outer one, a volume smaller than its device, and a creation by a user who is no
 * administrator. The suite starts the random number generator once and prepares the FAT tools
 * before any test runs. Each creation goes through RunCreation and is checked by reopening it with
 * OpenCreatedVolume, by primary or backup header, and, where FAT was made, by ExpectFatRoundTrip.
 * UserCore records every owner change so a test can require that none happened.
 */
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreLinux.h"
#include "core/system/RandomNumberGenerator.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "tests/core/creator/CreatedVolume.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        // Every loop device here has this size, and the expected sizes derive from it: a normal
        // volume filling the device holds 8 MiB less four header areas.
        const uint64 DeviceSize = 8 * MiB;

        class VolumeCreatorDeviceTest : public ::testing::Test
        {
        protected:
            // Runs once before the suite's tests; Start is paired with the Stop in
            // TearDownTestSuite.
            static void SetUpTestSuite ()
            {
                RandomNumberGenerator::Start();
                PrepareFatTools();
            }
            static void TearDownTestSuite () { RandomNumberGenerator::Stop(); }

            CoreLinux LinuxCore;
            TemporaryDirectory Directory;
            const std::string Password = "creator password";
        };

        // One parameter set of VolumeCreatorSectorTest: the loop device's sector size, and whether
        // the creation is quick or fills the data area.
        struct DeviceCase
        {
            uint32 SectorSize;
            bool Quick;
        };

        // gtest calls this to show a parameter in failure messages, e.g. "4096 quick" or "512
        // filled".
        void PrintTo (const DeviceCase& deviceCase, std::ostream* stream)
        {
            *stream << deviceCase.SectorSize << (deviceCase.Quick ? " quick" : " filled");
        }

        class VolumeCreatorSectorTest : public VolumeCreatorDeviceTest, public ::testing::WithParamInterface<DeviceCase> { };

        // A core for a user who is no administrator: owner changes are
        // recorded, then carried out.
        class UserCore : public CoreLinux
        {
        public:
            // Reporting no admin privileges sends the creator down its path for ordinary users.
            bool HasAdminPrivileges () const override { return false; }

            // Each change is logged as (narrow path, uid) before it is carried out, so a change
            // shows in OwnerChanges even if a later one undoes it.
            void SetFileOwner (const FilesystemPath& path, const UserId& owner) const override
            {
                OwnerChanges.emplace_back (StringConverter::ToSingle (std::wstring (path)), owner.SystemId);
                CoreLinux::SetFileOwner (path, owner);
            }

            // Mutable because SetFileOwner, which fills it, is const.
            mutable std::vector<std::pair<std::string, uid_t> > OwnerChanges;
        };

        // A failed stat yields uid_t(-1), which never equals PreviousOwner, so a node that
        // vanished fails the owner check.
        uid_t OwnerOf (const std::string& path)
        {
            struct stat status;
            return stat (path.c_str(), &status) == 0 ? status.st_uid : static_cast<uid_t> (-1);
        }

        // Given to each device node before its creation; if the creation changed the owner,
        // OwnerOf no longer returns it.
        const uid_t PreviousOwner = 4242;
    }

    // The volume takes the device's sector size, and FAT is laid out in it;
    // the data units stay 512 bytes, as the volume layer reads them.
    TEST_P (VolumeCreatorSectorTest, NormalVolumeOnDevice)
    {
        // A fixed seed keeps the FAT round trip repeatable, and the trace names it.
        SeededRandom random (0xdef1ce);
        SCOPED_TRACE (random.Description());
        LoopDevice device (DeviceSize, GetParam().SectorSize);

        SharedPtr<VolumeCreationOptions> options = CreationOptions (device.GetPath(), VolumeType::Normal, DeviceSize, Password,
            CreatedFilesystemType::FAT, GetParam().Quick);
        RunCreation (LinuxCore, options);
        // The creator writes the sector size it took from the device back into the options it was
        // given.
        EXPECT_EQ (GetParam().SectorSize, options->SectorSize);

        // With backup true the volume is opened by the backup header at the device's end; both
        // headers must give the same sector and data sizes.
        for (const bool backup : { false, true })
        {
            SharedPtr<Volume> volume = OpenCreatedVolume (device.GetPath(), Password, VolumeType::Normal, backup);
            EXPECT_EQ (GetParam().SectorSize, volume->GetSectorSize());
            EXPECT_EQ (DeviceSize - 4 * HeaderAreaSize, volume->GetSize());
        }
        // The last HeaderAreaSize bytes of the device must hold data, not zeros.
        EXPECT_FALSE (IsAllZero (ReadHost (device.GetPath(), DeviceSize - HeaderAreaSize, HeaderAreaSize)));

        ExpectFatRoundTrip (device.GetPath(), Password, Directory.GetPath(), random);
        // The decrypted data area is read back from data-area.img in the directory the round trip
        // used.
        const Bytes bootSector = ReadHost (Directory / "data-area.img", 0, 512);
        // Bytes 11 and 12 of a FAT boot sector are the bytes per sector, little-endian: for 4096
        // they are 0x00 and 0x10, so 0 | 0x10 << 8 = 4096.
        EXPECT_EQ (GetParam().SectorSize, bootSector[11] | bootSector[12] << 8u);
    }

    // Four cases cover both sector sizes, quick and filled; the name generator gives test names
    // such as "512Quick" and "4096Filled".
    INSTANTIATE_TEST_SUITE_P (Sectors, VolumeCreatorSectorTest, ::testing::Values (
        DeviceCase { 512, false }, DeviceCase { 512, true }, DeviceCase { 4096, false }, DeviceCase { 4096, true }),
        [] (const ::testing::TestParamInfo<DeviceCase>& deviceCase)
        { return std::to_string (deviceCase.param.SectorSize) + (deviceCase.param.Quick ? "Quick" : "Filled"); });

    TEST_F (VolumeCreatorDeviceTest, HiddenVolumeOnDeviceOf4096ByteSectors)
    {
        SeededRandom random (0x4096);
        LoopDevice device (DeviceSize, 4096);
        // The outer volume fills the device, quick and without a filesystem, under a password of
        // its own, so the hidden one has a host.
        RunCreation (LinuxCore, CreationOptions (device.GetPath(), VolumeType::Normal, DeviceSize, "outer password", CreatedFilesystemType::None, true));

        SharedPtr<VolumeCreationOptions> hidden = CreationOptions (device.GetPath(), VolumeType::Hidden, 1 * MiB, Password,
            CreatedFilesystemType::FAT, true);
        RunCreation (LinuxCore, hidden);
        EXPECT_EQ (4096u, hidden->SectorSize);

        // The hidden volume is opened through its backup header (last argument true).
        SharedPtr<Volume> volume = OpenCreatedVolume (device.GetPath(), Password, VolumeType::Hidden, true);
        EXPECT_EQ (4096u, volume->GetSectorSize());
        // The 1 MiB hidden size less one 4096-byte sector: 1048576 - 4096 = 1044480 bytes.
        EXPECT_EQ (1 * MiB - 4096, volume->GetSize());
        // The hidden volume is closed before the outer one is opened on the same device.
        volume.Reset();
        // Writing the hidden volume must leave the outer one opening with its own password.
        EXPECT_NO_THROW (OpenCreatedVolume (device.GetPath(), "outer password"));
        ExpectFatRoundTrip (device.GetPath(), Password, Directory.GetPath(), random);

        // A hidden size that leaves the data area off the device's sectors.
        VolumeCreator creator (LinuxCore);
        // 1 MiB + 512 is no multiple of 4096, so CreateVolume itself throws before any creation
        // starts.
        EXPECT_THROW_AT (creator.CreateVolume (CreationOptions (device.GetPath(), VolumeType::Hidden, 1 * MiB + 512, Password)),
            ParameterIncorrect, "Varnholde::VolumeCreator::CreateVolume");
    }

    // A volume smaller than its device keeps its backup header at the end
    // of the device, where opening looks for it; a larger one is refused.
    TEST_F (VolumeCreatorDeviceTest, VolumeSizeOtherThanTheDevice)
    {
        LoopDevice device (DeviceSize);
        // A 6 MiB volume on the 8 MiB device.
        const uint64 size = DeviceSize - 2 * MiB;
        RunCreation (LinuxCore, CreationOptions (device.GetPath(), VolumeType::Normal, size, Password));

        // The backup header is found at the device's end, and the data size is 6 MiB less four
        // header areas.
        EXPECT_EQ (size - 4 * HeaderAreaSize, OpenCreatedVolume (device.GetPath(), Password, VolumeType::Normal, true)->GetSize());

        VolumeCreator creator (LinuxCore);
        // 512 bytes more than the device holds is refused by CreateVolume itself.
        EXPECT_THROW_AT (creator.CreateVolume (CreationOptions (device.GetPath(), VolumeType::Normal, DeviceSize + 512, Password)),
            ParameterIncorrect, "Varnholde::VolumeCreator::CreateVolume");
    }

    // A user who is no administrator is never given the device, not even
    // for the moment of the open: the creation acts on what the user may
    // open itself, and a device that cannot be opened is refused as it is.
    TEST_F (VolumeCreatorDeviceTest, NoOwnerChangesForAUserWhoIsNoAdministrator)
    {
        LoopDevice device (DeviceSize);
        // A device node of a number no driver has: it exists, but cannot be opened.
        const std::string noDriver = Directory / "no-driver";
        ASSERT_EQ (0, mknod (noDriver.c_str(), S_IFCHR | 0600, makedev (240, 77)));

        // Both nodes go through the same owner check: one the creation can open, one it cannot.
        for (const std::string& node : { device.GetPath(), noDriver })
        {
            SCOPED_TRACE (node);
            // Group -1 leaves the group as it is; only the owner becomes PreviousOwner, so any
            // owner change by the creation shows in OwnerOf.
            ASSERT_EQ (0, chown (node.c_str(), PreviousOwner, static_cast<gid_t> (-1)));
            // A fresh UserCore per node starts OwnerChanges empty.
            UserCore userCore;

            if (node == noDriver)
            {
                VolumeCreator creator (userCore);
                // The failed open must surface as SystemException exactly, not as a derived type;
                // the empty third argument adds no checks on it.
                EXPECT_THROW_EXACTLY (creator.CreateVolume (CreationOptions (node, VolumeType::Normal, DeviceSize, Password)), SystemException, );
            }
            else
            {
                // Quick and without a filesystem, since only the ownership and the reopening
                // matter here.
                RunCreation (userCore, CreationOptions (node, VolumeType::Normal, DeviceSize, Password, CreatedFilesystemType::None, true));
                EXPECT_NO_THROW (OpenCreatedVolume (node, Password));
            }

            EXPECT_EQ (PreviousOwner, OwnerOf (node));
            // SetFileOwner was never called, not even to hand the device over and back.
            EXPECT_EQ ((std::vector<std::pair<std::string, uid_t> >()), userCore.OwnerChanges);
        }
    }
}
