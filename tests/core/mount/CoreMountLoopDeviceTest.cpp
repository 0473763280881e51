// Loop devices of mounted volumes, known by the image they are bound to:
// a device that another volume holds by the time the program acts is left
// alone, whatever the server of a volume was told, and a machine whose
// loop devices are all bound gets new ones.
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "core/fuse/FuseService.h"
#include "tests/core/mount/CoreMountFixture.h"
#include "tests/support/LoopDevice.h"

namespace Varnholde
{
    namespace
    {
        std::string BackingFileOf (const std::string& device)
        {
            std::ifstream backingFile ("/sys/block/" + device.substr (device.rfind ('/') + 1) + "/loop/backing_file");
            std::string path;
            std::getline (backingFile, path);
            return path;
        }

        size_t FreeLoopDeviceCount ()
        {
            size_t count = 0;
            for (const auto& entry : std::filesystem::directory_iterator ("/sys/block"))
            {
                if (entry.path().filename().string().compare (0, 4, "loop") == 0 && !std::filesystem::exists (entry.path() / "loop"))
                    ++count;
            }
            return count;
        }

        // Serves its volume through a loop device of its own, but tells the
        // server another device: the name of one that has gone to another
        // volume since, as a device freed between a record and its use.
        class CoreTellingAnotherDevice : public CoreLinux
        {
        public:
            explicit CoreTellingAnotherDevice (const DevicePath& toldDevice) : ToldDevice (toldDevice) { }

        protected:
            void MountAuxVolumeImage (const DirectoryPath& auxMountPoint, MountOptions&) const override
            {
                const std::unique_ptr<AttachedLoopDevice> loopDevice = AttachFileToLoopDevice (FuseService::GetVolumeImage (auxMountPoint), false);
                loopDevice->KeepBound();
                FuseService::SendAuxDeviceInfo (auxMountPoint, ToldDevice, ToldDevice);
            }

        private:
            const DevicePath ToldDevice;
        };
    }

    class CoreMountLoopDeviceTest : public CoreMountTest
    {
    protected:
        // The first volume, told the second one's device.
        SharedPtr<VolumeInfo> MountTellingAnotherDevice (const std::string& volumePath, const DevicePath& toldDevice)
        {
            CoreTellingAnotherDevice core (toldDevice);
            MountOptions options = Options (volumePath, Password, true);
            core.MountVolume (options);
            Mounts.Track (volumePath);
            return Listed (volumePath);
        }

        // The other volume as it was: its device still bound to its own
        // image, its filesystem mounted from it and readable.
        void ExpectIntact (const SharedPtr<VolumeInfo>& other, const std::string& kept)
        {
            EXPECT_EQ (Narrow (other->AuxMountPoint) + FuseService::GetVolumeImagePath(), BackingFileOf (Narrow (other->VirtualDevice)));
            const SharedPtr<VolumeInfo> listed = Listed (Narrow (other->Path));
            ASSERT_TRUE (listed);
            EXPECT_EQ (other->VirtualDevice, listed->VirtualDevice);
            EXPECT_EQ (other->MountPoint, listed->MountPoint);
            EXPECT_EQ (kept, (std::stringstream() << std::ifstream (Narrow (other->MountPoint) + "/kept").rdbuf()).str());
        }
    };

    TEST_F (CoreMountLoopDeviceTest, ADeviceTheServerWasToldOfThatIsAnothersIsLeftAlone)
    {
        const std::string otherPath = CreateExt4Volume ("other.img");
        const SharedPtr<VolumeInfo> other = Mount (otherPath, Password);
        std::ofstream (Narrow (other->MountPoint) + "/kept") << "kept";

        const std::string volumePath = CreateVolume ("volume.img");
        for (bool killServer : { false, true })
        {
            SCOPED_TRACE (killServer ? "its server killed" : "dismounted");
            const SharedPtr<VolumeInfo> mounted = MountTellingAnotherDevice (volumePath, other->VirtualDevice);
            ASSERT_TRUE (mounted);

            // Listed with the device bound to its own image.
            EXPECT_NE (other->VirtualDevice, mounted->VirtualDevice);
            EXPECT_EQ (Narrow (mounted->AuxMountPoint) + FuseService::GetVolumeImagePath(), BackingFileOf (Narrow (mounted->VirtualDevice)));

            if (killServer)
            {
                Mounts.GetProcesses (volumePath).Server.Kill();
                EXPECT_TRUE (WaitUntil ([&] { return !Listed (volumePath); }));
            }
            else
            {
                LinuxCore.DismountVolume (mounted);
            }

            EXPECT_TRUE (WaitUntil ([&] { return BackingFileOf (Narrow (mounted->VirtualDevice)) != Narrow (mounted->AuxMountPoint) + "/volume"; }));
            ExpectIntact (other, "kept");
        }

        Dismount (other);
    }

    // The kernel makes a device when none is free: every device free at the
    // start is taken by one of the test's own first.
    TEST_F (CoreMountLoopDeviceTest, MoreVolumesMountedAtOnceThanThereWereFreeLoopDevicesEachGetOneOfTheirOwn)
    {
        std::vector<std::unique_ptr<LoopDevice>> taken;
        for (size_t free = FreeLoopDeviceCount(); free > 0; --free)
            taken.emplace_back (new LoopDevice (1 << 20));

        const size_t volumeCount = 2;
        std::set<std::string> devices;
        for (size_t i = 0; i < volumeCount; ++i)
        {
            const SharedPtr<VolumeInfo> mounted = Mount (CreateVolume ("volume" + std::to_string (i) + ".img", NormalVolume (1 << 20)), Password, true);
            EXPECT_EQ (Narrow (mounted->AuxMountPoint) + FuseService::GetVolumeImagePath(), BackingFileOf (Narrow (mounted->VirtualDevice)));
            devices.insert (Narrow (mounted->VirtualDevice));
        }
        EXPECT_EQ (volumeCount, devices.size());
        EXPECT_EQ (volumeCount, OwnMountedVolumes().size());
        taken.clear();

        for (const SharedPtr<VolumeInfo>& mounted : OwnMountedVolumes())
            LinuxCore.DismountVolume (mounted);
        ExpectNothingLeft();
    }
}
