// The mount flow at its edges: a volume mounted already, the search for an
// auxiliary mount point among leftovers, a container that can only be
// read, the mount directories the program creates and the ones it must
// not, and device volumes whose sectors the service cannot serve.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/CoreExceptions.h"
#include "core/mount/MountRecord.h"
#include "core/mount/RecordDirectory.h"
#include "platform/ExecutedProcessFailed.h"
#include "tests/core/mount/CoreMountFixture.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/mount/BindMount.h"

namespace Varnholde
{
    namespace
    {
        struct stat StatOf (const std::string& path)
        {
            struct stat status = {};
            EXPECT_EQ (0, lstat (path.c_str(), &status)) << path;
            return status;
        }
    }

    class CoreMountEdgeTest : public CoreMountTest
    {
    protected:
        // A name of the kind the core gives its auxiliary mount points.
        std::string AuxMountPoint (const std::string& suffix) const
        {
            return Mounts.GetTempDirectory() + "/.varnholde_aux_mnt" + suffix;
        }

        // The record of a mount that is starting, on the first slot free
        // (held), removed as the test ends.
        MountRecord& MakeStartingRecord (const std::string& auxSuffix, VolumeSlotNumber& held)
        {
            for (int attempt = 0; attempt < 10 && !Starting; ++attempt)
            {
                // Another test's mount may take the slot first.
                held = LinuxCore.GetFirstFreeSlotNumber();
                try
                {
                    Starting = MountRecord::Create (*RecordDirectory::Open(), DirectoryPath (AuxMountPoint (auxSuffix)), held, L"starting", 0, 0, 0);
                }
                catch (const VolumeSlotUnavailable&)
                {
                }
            }
            if (!Starting)
                throw std::runtime_error ("no slot stayed free for a record");
            return *Starting;
        }

        ~CoreMountEdgeTest () override
        {
            if (Starting)
                Starting->Remove();
        }

    private:
        std::unique_ptr<MountRecord> Starting;
    };

    TEST_F (CoreMountEdgeTest, AVolumeMountedAlreadyIsRefusedBeforeItIsOpened)
    {
        const std::string volumePath = CreateVolume ("volume.img");
        const SharedPtr<VolumeInfo> mounted = Mount (volumePath, Password, true);

        // A wrong password would fail the open: the refusal comes first.
        MountOptions options = Options (volumePath, "wrong password", true);
        EXPECT_THROW_AT (LinuxCore.MountVolume (options), VolumeAlreadyMounted, "Varnholde::CoreUnix::MountVolume");
        EXPECT_TRUE (options.Password);

        Dismount (mounted);
    }

    // A mount that is starting holds its slot in its record before its
    // volume is listed: the first free slot is past it, so that a mount
    // that names the slot it found free does not run into it.
    TEST_F (CoreMountEdgeTest, ASlotThatAStartingMountHoldsIsNotOfferedAsFree)
    {
        VolumeSlotNumber held = 0;
        MakeStartingRecord ("SLOTHD", held);

        EXPECT_NE (held, LinuxCore.GetFirstFreeSlotNumber());
        EXPECT_FALSE (Listed ("starting"));
    }

    // Of two dismounts of one volume at once, each opens its record; the
    // one that takes it removes it before letting go. The other, taking
    // it only then, finds nothing of the volume left to dismount and must
    // not say it dismounted it.
    TEST_F (CoreMountEdgeTest, ARecordRemovedByTheDismountThatHeldItIsTakenByNoOther)
    {
        VolumeSlotNumber held = 0;
        const DirectoryPath auxMountPoint = MakeStartingRecord ("RMVDRC", held).GetAuxMountPoint();
        std::unique_ptr<MountRecord> first = MountRecord::Open (auxMountPoint);
        const std::unique_ptr<MountRecord> second = MountRecord::Open (auxMountPoint);
        ASSERT_TRUE (first && second);

        ASSERT_TRUE (first->TryLock());
        EXPECT_FALSE (second->TryLock());
        first->Remove();
        first.reset();
        EXPECT_FALSE (second->TryLock());
    }

    // Each mount makes a directory of its own; what exists already under
    // such a name is someone else's and stays as it is.
    TEST_F (CoreMountEdgeTest, EachMountClaimsAnAuxiliaryMountPointOfItsOwnAndLeavesOthersAlone)
    {
        // An empty directory someone else made, one with something in it, a file.
        const std::string empty = AuxMountPoint ("AAAAAA");
        const std::string full = AuxMountPoint ("BBBBBB");
        const std::string file = AuxMountPoint ("CCCCCC");
        std::filesystem::create_directory (empty);
        ASSERT_EQ (0, chown (empty.c_str(), 4321, 4321));
        ASSERT_EQ (0, chmod (empty.c_str(), 0777));
        std::filesystem::create_directory (full);
        std::ofstream (full + "/kept") << "kept";
        std::ofstream (file) << "kept";

        std::set<std::string> auxMountPoints;
        for (const char* name : { "first.img", "second.img", "third.img" })
        {
            const SharedPtr<VolumeInfo> mounted = Mount (CreateVolume (name), Password, true);
            const std::string auxMountPoint = Narrow (mounted->AuxMountPoint);
            EXPECT_TRUE (IsOwnAuxMountPoint (auxMountPoint)) << auxMountPoint;
            EXPECT_TRUE (auxMountPoints.insert (auxMountPoint).second) << auxMountPoint;
        }
        EXPECT_EQ (0u, auxMountPoints.count (empty) + auxMountPoints.count (full) + auxMountPoints.count (file));

        // Beneath the mounts: the directories made for them, root's, for their owner alone.
        const std::string view = Volumes / "view";
        std::filesystem::create_directory (view);
        {
            BindMount underlying (Mounts.GetTempDirectory(), view, false);
            for (const std::string& auxMountPoint : auxMountPoints)
            {
                const struct stat status = StatOf (view + auxMountPoint.substr (Mounts.GetTempDirectory().size()));
                EXPECT_EQ (0u, status.st_uid);
                EXPECT_EQ (0u, status.st_gid);
                EXPECT_EQ (0500u, status.st_mode & 07777);
            }
        }

        for (const SharedPtr<VolumeInfo>& mountedVolume : OwnMountedVolumes())
            LinuxCore.DismountVolume (mountedVolume);
        EXPECT_EQ (4321u, StatOf (empty).st_uid);
        EXPECT_EQ ("kept", (std::stringstream() << std::ifstream (full + "/kept").rdbuf()).str());
        EXPECT_TRUE (std::filesystem::is_regular_file (file));
        std::filesystem::remove (empty);
        std::filesystem::remove_all (full);
        std::filesystem::remove (file);
        ExpectNothingLeft();
    }

    // The mount table names directories canonically; the auxiliary mount
    // points are found there however the temporary directory is written.
    TEST_F (CoreMountEdgeTest, AuxiliaryMountPointsAreFoundThroughALinkedTemporaryDirectory)
    {
        const std::string volumePath = CreateVolume ("volume.img");
        const std::string link = Volumes / "temp-link";
        std::filesystem::create_directory_symlink (Mounts.GetTempDirectory(), link);
        EnvironmentVariable temporaryDirectory ("TMPDIR", link + "/");

        const SharedPtr<VolumeInfo> mounted = Mount (volumePath, Password, true);
        EXPECT_TRUE (IsOwnAuxMountPoint (Narrow (mounted->AuxMountPoint))) << Narrow (mounted->AuxMountPoint);
        EXPECT_TRUE (Listed (volumePath));
        Dismount (mounted);
    }

    // sudo drops TMPDIR, so the service mounts under another temporary
    // directory than the user's process, which lists the volumes.
    TEST_F (CoreMountEdgeTest, AVolumeMountedUnderAnotherTemporaryDirectoryIsListed)
    {
        const std::string volumePath = CreateVolume ("volume.img");
        Mount (volumePath, Password, true);

        const std::string otherTemporaryDirectory = Volumes / "other-tmp";
        std::filesystem::create_directory (otherTemporaryDirectory);
        EnvironmentVariable temporaryDirectory ("TMPDIR", otherTemporaryDirectory);
        const SharedPtr<VolumeInfo> listed = Listed (volumePath);
        ASSERT_TRUE (listed);
        Dismount (listed);
    }

    TEST_F (CoreMountEdgeTest, AContainerThatCanOnlyBeReadIsMountedReadOnly)
    {
        const std::string writable = Volumes / "writable";
        const std::string readOnly = Volumes / "read-only";
        std::filesystem::create_directory (writable);
        std::filesystem::create_directory (readOnly);
        CreateTestVolume (writable + "/volume.img", NormalVolume());
        BindMount readOnlyView (writable, readOnly, true);

        MountOptions options = Options (readOnly + "/volume.img", Password, true);
        const SharedPtr<VolumeInfo> mounted = Mounts.Mount (options);
        EXPECT_EQ (VolumeProtection::ReadOnly, options.Protection) << "lowered in the caller's options";
        EXPECT_EQ (VolumeProtection::ReadOnly, mounted->Protection);
        EXPECT_NE (0, WriteDevice (Narrow (mounted->VirtualDevice), 0, std::vector<uint8_t> (4096, 1)));

        Dismount (mounted);
    }

    // Made for the real user's mount, but root's: the user never holds it.
    TEST_F (CoreMountEdgeTest, ADefaultMountPointIsCreatedAsRootsAndRemovedAfterwards)
    {
        const std::string volumePath = CreateExt4Volume ("volume.img");
        EnvironmentVariable realUser ("SUDO_UID", "4321");
        EnvironmentVariable realGroup ("SUDO_GID", "4322");

        const SharedPtr<VolumeInfo> mounted = Mount (volumePath, Password);
        const std::string mountPoint = Narrow (mounted->MountPoint);
        ASSERT_EQ (Mounts.GetMountPrefix() + std::to_string (mounted->SlotNumber), mountPoint);

        const std::string view = Volumes / "view";
        std::filesystem::create_directory (view);
        {
            BindMount underlying (Mounts.GetMountDirectory(), view, false);
            const struct stat status = StatOf (view + "/" + std::filesystem::path (mountPoint).filename().string());
            EXPECT_TRUE (S_ISDIR (status.st_mode));
            EXPECT_EQ (0u, status.st_uid);
            EXPECT_EQ (0u, status.st_gid);
            EXPECT_EQ (0700u, status.st_mode & 07777);
        }

        Dismount (mounted);
        EXPECT_FALSE (std::filesystem::exists (mountPoint));
    }

    // Anyone who may write the directory of the default mount points could
    // put something else in place of the one made: none is made there, the
    // mount is refused, and what it had built is taken down again.
    TEST_F (CoreMountEdgeTest, ADefaultMountPointIsMadeOnlyInADirectoryOfRootsAlone)
    {
        const std::string volumePath = CreateExt4Volume ("volume.img");
        ASSERT_EQ (0, chmod (Mounts.GetMountDirectory().c_str(), 0777));

        MountOptions options = Options (volumePath, Password);
        EXPECT_THROW_AT (Mounts.Mount (options), MountPointNotPermitted, "Varnholde::CoreUnix::CreateDefaultMountPoint");
        EXPECT_EQ (0, chmod (Mounts.GetMountDirectory().c_str(), 0755));
        ExpectNothingLeft();
    }

    TEST_F (CoreMountEdgeTest, AMissingMountPointThatIsNoDefaultOneIsNotCreated)
    {
        const std::string volumePath = CreateExt4Volume ("volume.img");

        // Outside the prefix; and text that only begins with the prefix.
        for (const std::string& mountPoint : { Volumes / "missing/mount-point", Mounts.GetMountPrefix() + "7/../outside",
                 Mounts.GetMountPrefix() + "x9" })
        {
            SCOPED_TRACE (mountPoint);
            MountOptions options = Options (volumePath, Password);
            options.MountPoint.Reset (new DirectoryPath (mountPoint));
            EXPECT_THROW_EXACTLY (Mounts.Mount (options), ExecutedProcessFailed);
            ExpectNothingLeft();
            EXPECT_FALSE (std::filesystem::exists (Volumes / "missing"));
        }
    }

    TEST_F (CoreMountEdgeTest, AMountPointThatOnlyBeginsLikeADefaultOneStaysAfterTheDismount)
    {
        const std::string volumePath = CreateExt4Volume ("volume.img");
        const std::string mountPoint = Mounts.GetMountPrefix() + "-data";
        std::filesystem::create_directory (mountPoint);

        MountOptions options = Options (volumePath, Password);
        options.MountPoint.Reset (new DirectoryPath (mountPoint));
        LinuxCore.DismountVolume (Mounts.Mount (options));

        EXPECT_TRUE (std::filesystem::is_directory (mountPoint));
        std::filesystem::remove (mountPoint);
        ExpectNothingLeft();
    }

    TEST_F (CoreMountEdgeTest, ALinkInPlaceOfADefaultMountPointIsNeitherCreatedNorRemoved)
    {
        const std::string volumePath = CreateExt4Volume ("volume.img");
        const std::string target = Volumes / "target";
        std::filesystem::create_directory (target);
        const std::string link = Mounts.GetMountPrefix() + std::to_string (FreeSlot());
        std::filesystem::create_directory_symlink (target, link);

        MountOptions options = Options (volumePath, Password);
        options.MountPoint.Reset (new DirectoryPath (link));
        const SharedPtr<VolumeInfo> mounted = Mounts.Mount (options);
        EXPECT_EQ (target, Narrow (mounted->MountPoint)) << "the filesystem sits where the link leads";
        LinuxCore.DismountVolume (mounted);

        EXPECT_TRUE (std::filesystem::is_directory (target));
        EXPECT_TRUE (std::filesystem::is_symlink (link));
        std::filesystem::remove (link);
        ExpectNothingLeft();
    }

    TEST_F (CoreMountEdgeTest, ADeviceVolumeWithLargeSectorsIsRefusedBeforeAnyDirectoryIsMade)
    {
        // A device of the test's own, made beside the volumes.
        std::unique_ptr<EnvironmentVariable> deviceDirectory (new EnvironmentVariable ("TMPDIR", Volumes.GetPath()));
        LoopDevice device (8 << 20, 4096);
        deviceDirectory.reset();
        TestVolumeSpec volumeSpec = NormalVolume();
        volumeSpec.SectorSize = 4096;
        volumeSpec.HiddenSize = 1 << 20;
        volumeSpec.HiddenPassword = HiddenPassword;
        CreateTestVolume (device.GetPath(), volumeSpec);

        MountOptions protectedOptions = Options (device.GetPath(), Password, true);
        protectedOptions.Protection = VolumeProtection::HiddenVolumeReadOnly;
        protectedOptions.ProtectionPassword = PasswordOf (HiddenPassword);
        EXPECT_THROW_EXACTLY (Mounts.Mount (protectedOptions), UnsupportedSectorSizeHiddenVolumeProtection);
        ExpectNothingLeft();

        MountOptions plainOptions = Options (device.GetPath(), Password, true);
        EXPECT_THROW_EXACTLY (Mounts.Mount (plainOptions), UnsupportedSectorSizeNoKernelCrypto);
        ExpectNothingLeft();
    }
}
