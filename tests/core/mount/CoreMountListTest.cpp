// The list of mounted volumes, rebuilt from the system on every call: it
// finds several volumes mounted at once by slot, path and mount point, and
// takes only what this program mounted as root at the auxiliary mount
// points it names, whatever else serves a volume record.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "core/fuse/FuseService.h"
#include "tests/core/mount/CoreMountFixture.h"

namespace Varnholde
{
    class CoreMountListTest : public CoreMountTest
    {
    protected:
        // The control record that the server on an auxiliary mount point sends.
        static std::string ReadControlRecord (const std::string& auxMountPoint)
        {
            std::ifstream control (auxMountPoint + FuseService::GetControlPath(), std::ios::binary);
            return std::string (std::istreambuf_iterator<char> (control), std::istreambuf_iterator<char>());
        }

        // On the first slot free from the one given: another test's mount
        // may take that slot between the look and the mount, and then the
        // next free one is taken.
        void MountFromSlot (MountOptions& options, VolumeSlotNumber lowest)
        {
            for (int attempt = 1; ; ++attempt)
            {
                options.SlotNumber = LinuxCore.GetFirstFreeSlotNumber (lowest);
                try
                {
                    Mounts.Mount (options);
                    return;
                }
                catch (const VolumeSlotUnavailable&)
                {
                    if (attempt == 10)
                        throw;
                }
            }
        }

        std::set<std::string> ListedPaths () const
        {
            std::set<std::string> paths;
            for (const SharedPtr<VolumeInfo>& mountedVolume : OwnMountedVolumes())
                paths.insert (Narrow (mountedVolume->Path));
            return paths;
        }
    };

    TEST_F (CoreMountListTest, SeveralMountedVolumesAreFoundBySlotPathAndMountPoint)
    {
        const std::string first = CreateExt4Volume ("first.img");
        const std::string second = CreateVolume ("second.img");
        const std::string third = CreateExt4Volume ("third.img");
        const std::string ownMountPoint = Volumes / "own-mount-point";
        std::filesystem::create_directory (ownMountPoint);

        // The first free slot and its mount point; a slot of the caller's
        // without a filesystem; a mount point of the caller's outside the
        // prefix. Other work may hold slots too: the caller's are free ones
        // further up.
        const SharedPtr<VolumeInfo> firstMounted = Mount (first, Password);
        const VolumeSlotNumber firstSlot = firstMounted->SlotNumber;
        MountOptions secondOptions = Options (second, Password, true);
        MountFromSlot (secondOptions, firstSlot + 4);
        MountOptions thirdOptions = Options (third, Password);
        thirdOptions.MountPoint.Reset (new DirectoryPath (ownMountPoint));
        MountFromSlot (thirdOptions, secondOptions.SlotNumber + 4);

        EXPECT_EQ ((std::set<std::string> { first, second, third }), ListedPaths());

        const struct
        {
            std::string Path;
            VolumeSlotNumber Slot;
            std::string MountPoint;
        } expected[] = {
            { first, firstSlot, Mounts.GetMountPrefix() + std::to_string (firstSlot) },
            { second, secondOptions.SlotNumber, "" },
            { third, thirdOptions.SlotNumber, ownMountPoint },
        };
        std::set<std::string> auxMountPoints;
        for (const auto& volume : expected)
        {
            SCOPED_TRACE (volume.Path);
            const SharedPtr<VolumeInfo> byPath = LinuxCore.GetMountedVolume (VolumePath (StringConverter::ToWide (volume.Path)));
            ASSERT_TRUE (byPath);
            EXPECT_EQ (volume.Slot, byPath->SlotNumber);
            EXPECT_EQ (volume.MountPoint, Narrow (byPath->MountPoint));
            auxMountPoints.insert (Narrow (byPath->AuxMountPoint));

            const SharedPtr<VolumeInfo> bySlot = LinuxCore.GetMountedVolume (volume.Slot);
            ASSERT_TRUE (bySlot);
            EXPECT_EQ (volume.Path, Narrow (bySlot->Path));
            EXPECT_EQ (byPath->SerialInstanceNumber, bySlot->SerialInstanceNumber);
            EXPECT_FALSE (LinuxCore.IsSlotNumberAvailable (volume.Slot));
            EXPECT_TRUE (LinuxCore.IsVolumeMounted (VolumePath (StringConverter::ToWide (volume.Path))));
        }
        EXPECT_EQ (3u, auxMountPoints.size());

        // A default mount point leads back to its slot, and so to its volume.
        const SharedPtr<VolumeInfo> byMountPoint = LinuxCore.GetMountedVolume (LinuxCore.MountPointToSlotNumber (firstMounted->MountPoint));
        ASSERT_TRUE (byMountPoint);
        EXPECT_EQ (first, Narrow (byMountPoint->Path));
        const VolumeSlotNumber firstFree = LinuxCore.GetFirstFreeSlotNumber();
        EXPECT_TRUE (LinuxCore.IsSlotNumberAvailable (firstFree));
        EXPECT_NE (firstSlot, firstFree);
        EXPECT_TRUE (LinuxCore.GetMountedVolumes (VolumePath (StringConverter::ToWide (Volumes / "FIRST.img"))).empty());

        for (const SharedPtr<VolumeInfo>& mountedVolume : OwnMountedVolumes())
            LinuxCore.DismountVolume (mountedVolume);
        ExpectNothingLeft();
        EXPECT_TRUE (std::filesystem::is_directory (ownMountPoint)) << "a mount point of the caller's stays";
    }

    // Each impostor serves the genuine record of a mounted volume (or a
    // copy of it) from where the list must not take it.
    TEST_F (CoreMountListTest, OnlyRootsFuseMountsAtTheProgramsOwnNamesAreListed)
    {
        const std::string genuinePath = CreateVolume ("genuine.img");
        const SharedPtr<VolumeInfo> genuine = Mount (genuinePath, Password, true);
        const std::string record = ReadControlRecord (Narrow (genuine->AuxMountPoint));
        ASSERT_FALSE (record.empty());

        // Not FUSE: a memory filesystem at the very name, holding a copy of the record.
        const std::string tmpfsMountPoint = Mounts.GetTempDirectory() + "/.varnholde_aux_mntTmpfs7";
        std::filesystem::create_directory (tmpfsMountPoint);
        ASSERT_EQ (0, mount ("varnholde", tmpfsMountPoint.c_str(), "tmpfs", 0, "mode=0700"));
        std::ofstream (tmpfsMountPoint + FuseService::GetControlPath(), std::ios::binary) << record;

        // FUSE servers of the program itself, but under names it never gives:
        // too short a suffix, one with a sign in it, another prefix.
        const std::string servedPath = CreateVolume ("served.img");
        const std::vector<std::string> strayMountPoints = {
            Mounts.GetTempDirectory() + "/.varnholde_aux_mnt08",
            Mounts.GetTempDirectory() + "/.varnholde_aux_mntAb-dEf",
            Mounts.GetTempDirectory() + "/x.varnholde_aux_mntAbCdEf",
        };
        for (const std::string& mountPoint : strayMountPoints)
        {
            std::filesystem::create_directory (mountPoint);
            FuseService::Mount (LinuxCore, LinuxCore.OpenVolume (SharedPtr<VolumePath> (new VolumePath (StringConverter::ToWide (servedPath))), false,
                PasswordOf (Password), SharedPtr<KeyfileList>(), VolumeProtection::ReadOnly), 20, mountPoint);
            Mounts.Track (servedPath);
        }

        // The right name, but mounted by a process whose real user is not root.
        const std::string userMountPoint = Mounts.GetTempDirectory() + "/.varnholde_aux_mntUser11";
        std::filesystem::create_directory (userMountPoint);
        const SharedPtr<Volume> userVolume = LinuxCore.OpenVolume (SharedPtr<VolumePath> (new VolumePath (StringConverter::ToWide (servedPath))),
            false, PasswordOf (Password), SharedPtr<KeyfileList>(), VolumeProtection::ReadOnly);
        const pid_t child = fork();
        ASSERT_NE (-1, child);
        if (child == 0)
        {
            int status = 1;
            try
            {
                if (setresuid (4321, 0, 0) == 0)
                {
                    FuseService::Mount (LinuxCore, userVolume, 21, userMountPoint);
                    status = 0;
                }
            }
            catch (...)
            {
            }
            _exit (status);
        }
        int status;
        ASSERT_EQ (child, waitpid (child, &status, 0));
        ASSERT_EQ (0, status);
        Mounts.Track (servedPath);
        EXPECT_FALSE (ReadControlRecord (userMountPoint).empty()) << "root may read it";

        const VolumeInfoList listed = OwnMountedVolumes();
        ASSERT_EQ (1u, listed.size());
        EXPECT_EQ (genuine->SerialInstanceNumber, listed.front()->SerialInstanceNumber);
        EXPECT_EQ (Narrow (genuine->AuxMountPoint), Narrow (listed.front()->AuxMountPoint));
        EXPECT_TRUE (LinuxCore.GetMountedVolumes (VolumePath (StringConverter::ToWide (servedPath))).empty());
    }
}
