/*
 * Puts an Ext2, Ext3 or Ext4 filesystem on a newly created volume. It does this by mounting the
 * volume with no filesystem, waiting for its virtual device node, and running the matching mkfs
 * program on that device. Two guards undo the temporary changes when the function returns or
 * throws: DeviceOwnerGuard hands back a device lent to a non-admin user, and
 * DismountTemporaryVolume then dismounts the volume. A termination request is checked between the
 * steps.
 */
#include "main/TextUserInterface.h"

#include <list>
#include <string>

#include <unistd.h>

#include "core/Core.h"
#include "main/DeferredTermination.h"
#include "platform/File.h"
#include "platform/PlatformExceptions.h"
#include "platform/Process.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    namespace
    {
        // Gives the device back to its previous owner, when it was lent.
        class DeviceOwnerGuard
        {
        public:
            DeviceOwnerGuard (const DevicePath& device, const UserId& owner) : Device (device), Owner (owner) { }
            DeviceOwnerGuard (const DeviceOwnerGuard&) = delete;
            DeviceOwnerGuard& operator= (const DeviceOwnerGuard&) = delete;

            ~DeviceOwnerGuard ()
            {
                // An owner with SystemId (uid_t)-1 leaves the device as it is.
                if (Owner.SystemId == static_cast<uid_t> (-1))
                    return;

                try
                {
                    // Errors are swallowed because a throwing destructor during unwinding would
                    // end the program.
                    Core->SetFileOwner (Device, Owner);
                }
                catch (...) { }
            }

        private:
            DevicePath Device;
            UserId Owner;
        };

        // The volume is mounted only for the time its filesystem is made.
        class DismountTemporaryVolume
        {
        public:
            explicit DismountTemporaryVolume (SharedPtr<VolumeInfo> volume) : Volume (volume) { }
            DismountTemporaryVolume (const DismountTemporaryVolume&) = delete;
            DismountTemporaryVolume& operator= (const DismountTemporaryVolume&) = delete;

            ~DismountTemporaryVolume ()
            {
                try
                {
                    // Failures are swallowed so that unwinding from an earlier exception can go
                    // on.
                    Core->DismountVolume (Volume, true, false);
                }
                catch (...) { }
            }

        private:
            SharedPtr<VolumeInfo> Volume;
        };

        std::string GetFormatProgram (CreatedFilesystemType::Enum filesystem)
        {
            switch (filesystem)
            {
            case CreatedFilesystemType::Ext2:    return "mkfs.ext2";
            case CreatedFilesystemType::Ext3:    return "mkfs.ext3";
            case CreatedFilesystemType::Ext4:    return "mkfs.ext4";
            default:
                // FAT and None have no program here; FormatCreatedVolume returns before reaching
                // this for them.
                throw ParameterIncorrect (SRC_POS);
            }
        }
    }

    bool TextUserInterface::IsFormattedWhileMounted (const VolumeCreationOptions& options)
    {
        // Ext2, Ext3 and Ext4 are the only filesystems left, and each is formatted through a
        // mounted volume.
        return options.Filesystem != CreatedFilesystemType::None && options.Filesystem != CreatedFilesystemType::FAT;
    }

    void TextUserInterface::FormatCreatedVolume (const VolumeCreationOptions& options) const
    {
        if (!IsFormattedWhileMounted (options))
            return;

        const std::string program = GetFormatProgram (options.Filesystem);
        // Checked before the mount, so a termination request leaves nothing mounted.
        DeferredTermination::ThrowIfRequested();

        MountOptions mountOptions = GetPreferences().MountOptionDefaults;
        mountOptions.Path = SharedPtr<VolumePath> (new VolumePath (options.Path));
        mountOptions.NoFilesystem = true;
        mountOptions.SlotNumber = options.SlotNumber;
        mountOptions.Protection = VolumeProtection::None;
        mountOptions.Password = options.Password;
        mountOptions.Keyfiles = options.Keyfiles;

        SharedPtr<VolumeInfo> volume = Core->MountVolume (mountOptions);
        // Made right after the mount, so every later return or exception dismounts the volume.
        DismountTemporaryVolume dismountVolume (volume);

        // The device node may follow the mount by a moment; it is waited
        // for, not a fixed time.
        const int settleLimitMs = 2000;
        const int settlePollMs = 20;
        // Polls at most 100 times, 20 ms apart, then goes on whether or not the node is a block
        // device.
        for (int waited = 0; waited < settleLimitMs && !FilesystemPath (volume->VirtualDevice).IsBlockDevice(); waited += settlePollMs)
            DeferredTermination::Sleep (settlePollMs);
        DeferredTermination::ThrowIfRequested();

        const DevicePath device = volume->VirtualDevice;

        UserId previousOwner;
        try
        {
            File deviceFile;
            deviceFile.Open (device, File::FileOpenMode::ExistingReadWrite);
        }
        catch (...)
        {
            // When the device cannot be opened for writing and the user is not an administrator,
            // the current user becomes its owner; the old owner is kept for the guard.
            if (!Core->HasAdminPrivileges())
            {
                previousOwner = FilesystemPath (device).GetOwner();
                Core->SetFileOwner (device, UserId (getuid()));
            }
        }
        // Made after the mount guard, so it is destroyed first and the owner is restored before
        // the volume is dismounted.
        DeviceOwnerGuard ownerGuard (device, previousOwner);

        // The filesystem's root directory belongs to whoever creates the
        // volume, not to root.
        std::list<std::string> arguments;
        arguments.push_back ("-E");
        arguments.push_back ("root_owner=" + std::to_string (getuid()) + ":" + std::to_string (getgid()));
        // The "--" keeps a device path that begins with a dash from being read as an option.
        arguments.push_back ("--");
        arguments.push_back (StringConverter::ToSingle (std::wstring (device)));

        Process::Execute (program, arguments);
        // A request that arrives during mkfs is acted on only after it ends, and the guards then
        // restore the owner and dismount the volume.
        DeferredTermination::ThrowIfRequested();
    }
}
