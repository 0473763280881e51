#include "core/service/ElevatedRequestPolicy.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    namespace
    {
        // Filesystems a user may have mounted; what else "mount -t" takes can
        // start helper programs as root or mount things other than the volume.
        const wchar_t* const PermittedFilesystemTypes[] = {
            L"btrfs", L"exfat", L"ext2", L"ext3", L"ext4", L"msdos", L"ntfs", L"ntfs3", L"vfat", L"xfs"
        };

        // Last, so that they win over anything the options say.
        const wchar_t* const UnprivilegedMountOptions = L"nosuid,nodev";

        [[noreturn]] void Refuse (const SourcePosition& position, const FilesystemPath& path)
        {
            throw ParameterIncorrect (position, static_cast<std::wstring> (path));
        }

        // Every link, "." and ".." resolved; the last component may be
        // missing. False when the path cannot be resolved so.
        bool GetCanonicalPath (const FilesystemPath& path, std::string& canonical)
        {
            std::string text;
            StringConverter::ToSingle (path, text, true);
            if (text.empty())
                return false;

            std::unique_ptr<char, decltype (&std::free)> resolved (realpath (text.c_str(), nullptr), &std::free);
            if (resolved)
            {
                canonical = resolved.get();
                return true;
            }

            while (text.size() > 1 && text.back() == '/')
                text.pop_back();

            const size_t lastSlash = text.rfind ('/');
            const std::string directory = lastSlash == std::string::npos ? "." : lastSlash == 0 ? "/" : text.substr (0, lastSlash);
            const std::string name = lastSlash == std::string::npos ? text : text.substr (lastSlash + 1);
            if (name.empty() || name == "." || name == "..")
                return false;

            std::unique_ptr<char, decltype (&std::free)> resolvedDirectory (realpath (directory.c_str(), nullptr), &std::free);
            if (!resolvedDirectory)
                return false;

            const std::string parent = resolvedDirectory.get();
            canonical = (parent == "/" ? "" : parent) + "/" + name;
            return true;
        }

        std::string Parent (const std::string& canonicalPath)
        {
            const size_t lastSlash = canonicalPath.rfind ('/');
            return canonicalPath.substr (0, lastSlash == 0 ? 1 : lastSlash);
        }

        // Whether only root can rename or replace what lies in this canonical
        // directory: it and every directory above it belong to root and are
        // closed to writing by others. A directory of the user's there cannot
        // be swapped for another place between the check and the mount.
        bool IsFixedByRoot (std::string directory)
        {
            for (;;)
            {
                struct stat status;
                if (lstat (directory.c_str(), &status) == -1 || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                    return false;
                if (directory == "/")
                    return true;
                directory = Parent (directory);
            }
        }

        bool IsEmpty (const SharedPtr<KeyfileList>& keyfiles)
        {
            return !keyfiles || keyfiles->empty();
        }
    }

    void ElevatedRequestPolicy::Apply (CoreServiceRequest& request) const
    {
        if (InvokingUser == 0)
            return;

        if (CheckFilesystemRequest* check = dynamic_cast<CheckFilesystemRequest*> (&request))
        {
            check->MountedVolumeInfo = GetMountedVolume (check->MountedVolumeInfo);
        }
        else if (DismountFilesystemRequest* dismountFilesystem = dynamic_cast<DismountFilesystemRequest*> (&request))
        {
            dismountFilesystem->MountPoint = GetMountedFilesystem (dismountFilesystem->MountPoint);
        }
        else if (DismountVolumeRequest* dismountVolume = dynamic_cast<DismountVolumeRequest*> (&request))
        {
            dismountVolume->MountedVolumeInfo = GetMountedVolume (dismountVolume->MountedVolumeInfo);
        }
        else if (GetDeviceSectorSizeRequest* sectorSize = dynamic_cast<GetDeviceSectorSizeRequest*> (&request))
        {
            sectorSize->Path = GetBlockDevice (sectorSize->Path);
        }
        else if (GetDeviceSizeRequest* deviceSize = dynamic_cast<GetDeviceSizeRequest*> (&request))
        {
            deviceSize->Path = GetBlockDevice (deviceSize->Path);
        }
        else if (MountVolumeRequest* mount = dynamic_cast<MountVolumeRequest*> (&request))
        {
            if (!mount->Options)
                throw ParameterIncorrect (SRC_POS);
            ApplyToMount (*mount->Options);
        }
        else if (SetFileOwnerRequest* setOwner = dynamic_cast<SetFileOwnerRequest*> (&request))
        {
            // Back to root is allowed, so that a device lent to the user can be returned.
            if (setOwner->Owner.SystemId != InvokingUser && setOwner->Owner.SystemId != 0)
                Refuse (SRC_POS, setOwner->Path);
            setOwner->Path = GetMountedVirtualDevice (setOwner->Path);
        }
    }

    void ElevatedRequestPolicy::ApplyToMount (MountOptions& options) const
    {
        if (!IsEmpty (options.Keyfiles) || !IsEmpty (options.ProtectionKeyfiles))
            throw ParameterIncorrect (SRC_POS);

        if (!options.FilesystemType.empty())
        {
            bool permitted = false;
            for (const wchar_t* type : PermittedFilesystemTypes)
                permitted = permitted || options.FilesystemType == type;
            if (!permitted)
                throw ParameterIncorrect (SRC_POS, options.FilesystemType);
        }

        options.FilesystemOptions += (options.FilesystemOptions.empty() ? L"" : L",") + std::wstring (UnprivilegedMountOptions);

        if (options.MountPoint && !std::wstring (*options.MountPoint).empty())
            options.MountPoint.Reset (new DirectoryPath (GetPermittedMountPoint (*options.MountPoint)));
    }

    DevicePath ElevatedRequestPolicy::GetBlockDevice (const DevicePath& path) const
    {
        std::string canonical;
        struct stat status;
        if (!GetCanonicalPath (path, canonical) || stat (canonical.c_str(), &status) == -1 || !S_ISBLK (status.st_mode))
            Refuse (SRC_POS, path);

        return DevicePath (canonical);
    }

    DirectoryPath ElevatedRequestPolicy::GetMountedFilesystem (const DirectoryPath& mountPoint) const
    {
        std::string canonical;
        if (GetCanonicalPath (mountPoint, canonical))
        {
            for (const SharedPtr<VolumeInfo>& volume : ServiceCore.GetMountedVolumes())
            {
                if (!std::wstring (volume->MountPoint).empty() && static_cast<std::string> (volume->MountPoint) == canonical)
                    return volume->MountPoint;
            }
        }

        Refuse (SRC_POS, mountPoint);
    }

    SharedPtr<VolumeInfo> ElevatedRequestPolicy::GetMountedVolume (const SharedPtr<VolumeInfo>& claimed) const
    {
        if (!claimed)
            throw ParameterIncorrect (SRC_POS);

        // A record that names devices or places the volume does not use is
        // none the user got from the system.
        const SharedPtr<VolumeInfo> mounted = ServiceCore.GetMountedVolume (claimed->SlotNumber);
        if (!mounted || mounted->Path != claimed->Path || mounted->VirtualDevice != claimed->VirtualDevice
            || mounted->LoopDevice != claimed->LoopDevice || mounted->AuxMountPoint != claimed->AuxMountPoint)
            Refuse (SRC_POS, claimed->Path);

        return mounted;
    }

    DevicePath ElevatedRequestPolicy::GetMountedVirtualDevice (const FilesystemPath& path) const
    {
        std::string canonical;
        struct stat status;
        if (GetCanonicalPath (path, canonical) && stat (canonical.c_str(), &status) == 0 && (S_ISBLK (status.st_mode) || S_ISCHR (status.st_mode)))
        {
            for (const SharedPtr<VolumeInfo>& volume : ServiceCore.GetMountedVolumes())
            {
                std::string virtualDevice;
                if (GetCanonicalPath (volume->VirtualDevice, virtualDevice) && virtualDevice == canonical)
                    return DevicePath (canonical);
            }
        }

        Refuse (SRC_POS, path);
    }

    DirectoryPath ElevatedRequestPolicy::GetPermittedMountPoint (const DirectoryPath& mountPoint) const
    {
        std::string canonical;
        if (!GetCanonicalPath (mountPoint, canonical))
            Refuse (SRC_POS, mountPoint);

        const DirectoryPath canonicalMountPoint (canonical);
        if (ServiceCore.IsDefaultMountPoint (canonicalMountPoint))
            return canonicalMountPoint;

        struct stat status;
        if (lstat (canonical.c_str(), &status) == 0 && S_ISDIR (status.st_mode) && status.st_uid == InvokingUser && IsFixedByRoot (Parent (canonical)))
            return canonicalMountPoint;

        Refuse (SRC_POS, mountPoint);
    }
}
