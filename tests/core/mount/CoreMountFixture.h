#ifndef VARNHOLDE_TESTS_CORE_MOUNT_COREMOUNTFIXTURE_H
#define VARNHOLDE_TESTS_CORE_MOUNT_COREMOUNTFIXTURE_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreLinux.h"
#include "core/options/MountOptions.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/Process.h"
#include "platform/SharedPtr.h"
#include "platform/StringConverter.h"
#include "tests/support/PrivateMountNamespace.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/mount/MountedVolumeCleanup.h"
#include "tests/support/mount/OwnRecordDirectory.h"
#include "tests/support/OthersVolumes.h"
#include "tests/support/mount/TestVolume.h"
#include "tests/volume/VolumeOpening.h"
#include "volume/VolumeInfo.h"

namespace Varnholde
{
    // Volumes made in a directory of the test's own and mounted for real
    // through a Linux core object; whatever a test leaves mounted goes with
    // the fixture.
    class CoreMountTest : public ::testing::Test
    {
    protected:
        static std::string Narrow (const std::wstring& text) { return StringConverter::ToSingle (text); }

        // A normal volume of the given size with the fixture's password.
        TestVolumeSpec NormalVolume (uint64_t size = 16 << 20) const
        {
            TestVolumeSpec volumeSpec;
            volumeSpec.Password = Password;
            volumeSpec.Size = size;
            return volumeSpec;
        }

        std::string CreateVolume (const std::string& name, const TestVolumeSpec& volumeSpec)
        {
            const std::string path = Volumes / name;
            CreateTestVolume (path, volumeSpec);
            return path;
        }

        std::string CreateVolume (const std::string& name)
        {
            return CreateVolume (name, NormalVolume());
        }

        // A volume whose filesystem is made on its mounted virtual device.
        std::string CreateExt4Volume (const std::string& name, const TestVolumeSpec& volumeSpec)
        {
            const std::string path = CreateVolume (name, volumeSpec);
            SharedPtr<VolumeInfo> mounted = Mount (path, volumeSpec.Password, true);
            MakeExt4 (mounted);
            Dismount (mounted);
            return path;
        }

        std::string CreateExt4Volume (const std::string& name)
        {
            return CreateExt4Volume (name, NormalVolume());
        }

        // Mounts with the first free slot and, unless noFilesystem, its
        // default mount point and whatever filesystem mount finds.
        static MountOptions Options (const std::string& volumePath, const std::string& password, bool noFilesystem = false)
        {
            MountOptions options;
            options.Path.Reset (new VolumePath (StringConverter::ToWide (volumePath)));
            options.Password = PasswordOf (password);
            options.NoFilesystem = noFilesystem;
            return options;
        }

        SharedPtr<VolumeInfo> Mount (const std::string& volumePath, const std::string& password, bool noFilesystem = false)
        {
            MountOptions options = Options (volumePath, password, noFilesystem);
            return Mounts.Mount (options);
        }

        // Dismounts through the core and checks that nothing of the volume stays.
        SharedPtr<VolumeInfo> Dismount (SharedPtr<VolumeInfo> mountedVolume, bool syncVolumeInfo = false)
        {
            SharedPtr<VolumeInfo> dismounted = LinuxCore.DismountVolume (mountedVolume, false, syncVolumeInfo);
            ExpectNothingLeft();
            return dismounted;
        }

        // Polls the condition for at most the time given.
        static bool WaitUntil (const std::function<bool ()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds (30))
        {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (!condition())
            {
                if (std::chrono::steady_clock::now() >= deadline)
                    return false;
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            }
            return true;
        }

        // The volume's ext filesystem, checked on the bare device.
        void ExpectCleanFilesystem (const std::string& volumePath)
        {
            const SharedPtr<VolumeInfo> bare = Mount (volumePath, Password, true);
            try
            {
                Process::Execute ("e2fsck", { "-f", "-n", Narrow (bare->VirtualDevice) });
            }
            catch (const ExecutedProcessFailed& e)
            {
                ADD_FAILURE() << "e2fsck: " << e.GetExitCode() << "\n" << e.GetErrorOutput();
            }
            Dismount (bare);
        }

        void ExpectNothingLeft () const
        {
            EXPECT_EQ (std::vector<std::string>(), Mounts.FindLeftovers());
            EXPECT_TRUE (OwnMountedVolumes().empty());
        }

        // The mounted volumes whose containers this test made: a test never
        // touches, nor counts on the absence of, volumes of anyone else.
        VolumeInfoList OwnMountedVolumes () const
        {
            VolumeInfoList own;
            for (const SharedPtr<VolumeInfo>& mountedVolume : LinuxCore.GetMountedVolumes())
            {
                if (Narrow (mountedVolume->Path).rfind (Volumes.GetPath() + "/", 0) == 0)
                    own.push_back (mountedVolume);
            }
            return own;
        }

        static void MakeExt4 (const SharedPtr<VolumeInfo>& mountedVolume)
        {
            Process::Execute ("mkfs.ext4", { "-q", "-F", "-E", "nodiscard", "--", Narrow (mountedVolume->VirtualDevice) });
        }

        // Straight to the device, past every cache: 0, or the error number
        // of the failed open or write.
        static int WriteDevice (const std::string& device, uint64_t offset, const std::vector<uint8_t>& data)
        {
            const int descriptor = open (device.c_str(), O_WRONLY | O_DIRECT | O_SYNC | O_CLOEXEC);
            if (descriptor == -1)
                return errno;

            const std::unique_ptr<void, decltype (&std::free)> aligned (std::aligned_alloc (4096, data.size()), &std::free);
            std::copy (data.begin(), data.end(), static_cast<uint8_t*> (aligned.get()));
            const ssize_t written = pwrite (descriptor, aligned.get(), data.size(), static_cast<off_t> (offset));
            const int error = written == static_cast<ssize_t> (data.size()) ? 0 : written == -1 ? errno : EIO;
            close (descriptor);
            return error;
        }

        static std::vector<uint8_t> ReadDevice (const std::string& device, uint64_t offset, size_t size)
        {
            std::vector<uint8_t> data;
            const int descriptor = open (device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
            if (descriptor == -1)
                return data;

            const std::unique_ptr<void, decltype (&std::free)> aligned (std::aligned_alloc (4096, size), &std::free);
            if (pread (descriptor, aligned.get(), size, static_cast<off_t> (offset)) == static_cast<ssize_t> (size))
                data.assign (static_cast<uint8_t*> (aligned.get()), static_cast<uint8_t*> (aligned.get()) + size);
            close (descriptor);
            return data;
        }

        // A name the core gives an auxiliary mount point in the test's
        // temporary directory: the prefix and six letters or digits of its own.
        bool IsOwnAuxMountPoint (const std::string& path) const
        {
            const std::string stem = Mounts.GetTempDirectory() + "/.varnholde_aux_mnt";
            return path.size() == stem.size() + 6 && path.rfind (stem, 0) == 0
                && path.find_first_not_of ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", stem.size()) == std::string::npos;
        }

        // The fresh record of the volume as the core lists it now.
        SharedPtr<VolumeInfo> Listed (const std::string& volumePath) const
        {
            const VolumeInfoList listed = LinuxCore.GetMountedVolumes (VolumePath (StringConverter::ToWide (volumePath)));
            return listed.empty() ? SharedPtr<VolumeInfo>() : listed.front();
        }

        // The highest slot that no volume on the machine holds now: a mount
        // that names none takes the lowest free one, so that this one is the
        // least likely to be taken by others meanwhile.
        VolumeSlotNumber FreeSlot () const
        {
            for (VolumeSlotNumber slot = LinuxCore.GetLastSlotNumber(); slot > LinuxCore.GetFirstSlotNumber(); --slot)
            {
                if (LinuxCore.IsSlotNumberAvailable (slot))
                    return slot;
            }
            return LinuxCore.GetFirstSlotNumber();
        }

        // Makes the test process (and the programs it starts) see volumes
        // of its own only: a private mount namespace from which the volumes
        // of everyone else are detached, with a record directory of its
        // own. The originals stay as they are.
        void SeeOwnVolumesOnly ()
        {
            EnterPrivateMountNamespace();
            DetachOthersVolumeCopies (Mounts.GetTempDirectory());
            UseOwnRecordDirectory();
        }

        const std::string Password = "mount password";
        const std::string HiddenPassword = "hidden password";
        TemporaryDirectory Volumes;
        CoreLinux LinuxCore;
        MountedVolumeCleanup Mounts { LinuxCore };
    };
}

#endif
