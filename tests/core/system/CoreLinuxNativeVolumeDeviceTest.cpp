/*
 * Tests how the Linux core maps and removes native device-mapper volumes, using NativeVolumeCore
 * and NativeMount together with real loop devices. The dismount tests create block nodes named
 * after mappings. They then check which dmsetup remove calls were recorded and which nodes remain.
 * The mount tests prepare a loop device whose contents the mapping should expose and mount through
 * the core. They then compare the recorded dmsetup calls and inputs, the journal of commands and
 * the devices the mount reports. The helpers create nodes, write straight to a device and build a
 * VolumeInfo that carries only a virtual device.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ExecutedProcessFailed.h"
#include "platform/PlatformExceptions.h"
#include "tests/core/NativeVolumeFixture.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/LoopDevice.h"

namespace Varnholde
{
    namespace
    {
        // A device node that only has to look like one: nothing opens it.
        void MakeBlockNode (const std::string& path)
        {
            // Creating a block node with mknod needs the privilege to make device files; if it
            // fails, the test stops with an exception rather than checking names that were never
            // created.
            if (mknod (path.c_str(), S_IFBLK | 0600, makedev (7, 255)) != 0)
                throw std::runtime_error ("cannot make " + path);
        }

        // Written through the device itself, so that no cached view of it
        // (udev reads new devices at once) stays behind.
        void WriteToDevice (const std::string& device, uint64 offset, const Bytes& bytes)
        {
            // O_CLOEXEC keeps the descriptor out of any program the tests start later.
            const int descriptor = open (device.c_str(), O_WRONLY | O_CLOEXEC);
            if (descriptor == -1)
                throw std::runtime_error ("cannot open " + device);
            // A short write counts as a failure, just like an error; fsync must also succeed
            // before the write is accepted.
            const bool written = pwrite (descriptor, bytes.data(), bytes.size(), static_cast<off_t> (offset)) == static_cast<ssize_t> (bytes.size())
                && fsync (descriptor) == 0;
            // The descriptor is closed before any throw, so a failed write leaves nothing open.
            close (descriptor);
            if (!written)
                throw std::runtime_error ("cannot write " + device);
        }

        // Only VirtualDevice is set, so the dismount has to find its mappings from that path
        // alone.
        SharedPtr<VolumeInfo> MountedOn (const std::string& virtualDevice)
        {
            SharedPtr<VolumeInfo> mountedVolume (new VolumeInfo);
            mountedVolume->VirtualDevice = DevicePath (virtualDevice);
            return mountedVolume;
        }
    }

    // The top mapping first, then "_0", "_1", ... up to the first name
    // without a node; other slots' mappings stay.
    TEST (CoreLinuxNativeVolumeDeviceTest, DismountRemovesTheTopMappingFirstThenEachBelow)
    {
        NativeVolumeStandIns standIns;
        NativeVolumeCore core (standIns);
        for (const char* name : { "varnholde3", "varnholde3_0", "varnholde3_1", "varnholde3_3", "varnholde30" })
            MakeBlockNode (core.GetNodePath (name));

        // Starting from varnholde3, removal moves on to _0 and _1 and stops at the absent
        // varnholde3_2, so varnholde3_3 is never reached; varnholde30 only shares the prefix and
        // is not one of the numbered names.
        core.DismountNativeVolume (MountedOn (core.GetNodePath ("varnholde3")));

        EXPECT_EQ ((RecordingProgram::CallList { { "remove", "varnholde3" }, { "remove", "varnholde3_0" }, { "remove", "varnholde3_1" } }),
            standIns.Dmsetup.GetCalls());
        std::vector<std::string> left = standIns.GetNodes();
        // Sorted by bytes, varnholde30 comes before varnholde3_3 because '0' sorts below '_'.
        std::sort (left.begin(), left.end());
        EXPECT_EQ ((std::vector<std::string> { "varnholde30", "varnholde3_3" }), left);
    }

    TEST (CoreLinuxNativeVolumeDeviceTest, RemovalThatKeepsFailingGivesUpAfterItsAttempts)
    {
        NativeVolumeStandIns standIns ({ 1 });
        NativeVolumeCore core (standIns);
        MakeBlockNode (core.GetNodePath ("varnholde3"));

        EXPECT_THROW (core.DismountNativeVolume (MountedOn (core.GetNodePath ("varnholde3"))), ExecutedProcessFailed);

        // Twenty-two remove calls for the one name come before the ExecutedProcessFailed above,
        // and the node is still there afterwards.
        EXPECT_EQ (RecordingProgram::CallList (22, { "remove", "varnholde3" }), standIns.Dmsetup.GetCalls());
        EXPECT_EQ (std::vector<std::string> { "varnholde3" }, standIns.GetNodes());
    }

    // Mounted on a block device that reads as the volume decrypts itself,
    // and taken down again by the virtual device the volume's server was told.
    TEST (CoreLinuxNativeVolumeDeviceTest, MountedMappingIsDismountedByItsVirtualDevice)
    {
        NativeMount mount;
        mount.Options.NoFilesystem = true;
        LoopDevice decrypted (mount.Stored.GetDataSize());
        // The volume's last sector goes at the data size minus 512, which is the final sector of
        // this device.
        WriteToDevice (decrypted.GetPath(), mount.Stored.GetDataSize() - 512, mount.LastSector);
        // The target path for varnholde3 is made a link to this loop device, so the mapping's
        // target leads to those bytes.
        ASSERT_EQ (0, symlink (decrypted.GetPath().c_str(), mount.StandIns.GetTargetPath ("varnholde3").c_str()));

        mount.Mount();
        const std::vector<std::string> reported = mount.GetReportedDevices();
        // The first reported device is the mapping node, and it is what the dismount below is
        // given.
        ASSERT_EQ (mount.Node ("varnholde3"), reported.at (0));

        mount.Core.DismountNativeVolume (MountedOn (reported.at (0)));

        // There is exactly one create and one remove; with a single mapping nothing below it is
        // removed, and no node is left.
        EXPECT_EQ ((RecordingProgram::CallList { { "create", "varnholde3" }, { "remove", "varnholde3" } }), mount.StandIns.Dmsetup.GetCalls());
        EXPECT_TRUE (mount.StandIns.GetNodes().empty());
    }

    // The device is mapped itself: no loop device, and its own path stands
    // in the table and in the report.
    TEST (CoreLinuxNativeVolumeDeviceTest, DeviceHostedVolumeIsMappedWithoutLoopDevice)
    {
        NativeMount mount;
        mount.MapTopToVolume();
        LoopDevice host (HostSize);
        // The host image is written from offset 0, so the device holds the volume as stored.
        WriteToDevice (host.GetPath(), 0, mount.Stored.ReadHost());

        SharedPtr<Volume> volume (new Volume);
        // The volume is opened by the loop device's own path, so it is hosted by a device rather
        // than a file.
        volume->Open (VolumePath (FilesystemPath (host.GetPath())), false, PasswordOf (Password), SharedPtr<KeyfileList>());
        mount.Mount (volume);

        EXPECT_EQ ((std::vector<std::string> {
                       "modprobe crypto-kuznyechik",
                       "modprobe dm_mod",
                       "dmsetup create varnholde3",
                       "mount " + mount.Node ("varnholde3") + " " + mount.MountPoint + " ext4 rw noatime" }),
            mount.StandIns.GetJournal());
        // The single table line names the host device path and the data start sector directly,
        // with no loop device in between.
        EXPECT_EQ ((std::vector<std::string> { CryptTable (mount.KeyDigits(), host.GetPath(), DataStartSector) }), mount.StandIns.Dmsetup.GetInputs());
        // The report lists the mapping node first and the host device second.
        EXPECT_EQ ((std::vector<std::string> { mount.Node ("varnholde3"), host.GetPath() }), mount.GetReportedDevices());
    }

    // Its name would add fields to the table: the loop device serves it instead.
    TEST (CoreLinuxNativeVolumeDeviceTest, DeviceNamedWithABlankIsLeftToTheLoopDevice)
    {
        NativeMount mount;
        mount.MapTopToVolume();
        LoopDevice host (HostSize);
        WriteToDevice (host.GetPath(), 0, mount.Stored.ReadHost());
        // The link's name holds blanks and a newline followed by text shaped like further table
        // fields.
        const std::string link = mount.StandIns.Directory / "host device 0\n0 8 linear";
        ASSERT_EQ (0, symlink (host.GetPath().c_str(), link.c_str()));

        SharedPtr<Volume> volume (new Volume);
        volume->Open (VolumePath (FilesystemPath (link)), false, PasswordOf (Password), SharedPtr<KeyfileList>());
        // Mounting is refused with NotApplicable from MountVolumeNative.
        EXPECT_THROW_AT (mount.Mount (volume), NotApplicable, "Varnholde::CoreLinux::MountVolumeNative");

        // Only the two modprobe commands ran before the refusal, and dmsetup was never called.
        EXPECT_EQ ((std::vector<std::string> { "modprobe crypto-kuznyechik", "modprobe dm_mod" }), mount.StandIns.GetJournal());
        EXPECT_TRUE (mount.StandIns.Dmsetup.GetCalls().empty());
    }
}
