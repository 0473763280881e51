#include "core/options/UserMountOptions.h"

#include "core/CoreExceptions.h"
#include "core/system/FilesystemTypeProbe.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    namespace
    {
        // Filesystems a user may have mounted; what else "mount -t" takes can
        // start helper programs as root or mount things other than the
        // volume. Each reports the device it is mounted from as the device
        // of its files, by which the unmount of a user's mount tells it.
        const char* const PermittedFilesystemTypes[] = {
            "exfat", "ext2", "ext3", "ext4", "msdos", "ntfs", "ntfs3", "vfat", "xfs"
        };

        // Options that only narrow what the mount allows or tune the
        // filesystem. Left out on purpose: suid, dev, "defaults" (which holds both),
        // remount, bind, move, user, owner, loop, X-mount.*, x-*, context=,
        // helper=, errors= (it can stop the whole system) and everything else.
        const char* const PermittedFlags[] = {
            "async", "atime", "diratime", "dirsync", "discard", "exec", "flush", "lazytime", "noatime", "nodiratime",
            "nodiscard", "noexec", "nolazytime", "norelatime", "nouser_xattr", "relatime", "ro", "strictatime", "sync",
            "user_xattr", "utf8"
        };

        // Options with a value, and the characters that value may hold.
        const struct
        {
            const char* Name;
            const char* ValueCharacters;
        } PermittedValueOptions[] = {
            { "codepage", "0123456789" },
            { "commit", "0123456789" },
            { "data", "abcdefghijklmnopqrstuvwxyz" },
            { "dmask", "01234567" },
            { "fmask", "01234567" },
            { "iocharset", "abcdefghijklmnopqrstuvwxyz0123456789-" },
            { "shortname", "abcdefghijklmnopqrstuvwxyz" },
            { "umask", "01234567" },
        };

        // Forced onto every mount of a user's: last, so they win.
        const char* const EnforcedOptions = "nosuid,nodev";

        bool IsPermittedFlag (const std::string& option)
        {
            for (const char* flag : PermittedFlags)
            {
                if (option == flag)
                    return true;
            }
            return false;
        }
    }

    std::string UserMountOptions::Check (const std::string& options) const
    {
        std::string checked;
        for (const std::string& option : StringConverter::Split (options, ",", true))
        {
            // An empty item ("a,,b") is dropped as mount(8) drops it; the
            // enforced options come once, at the end. So a checked list
            // passes a second check unchanged.
            if (option.empty() || option == "nosuid" || option == "nodev")
                continue;

            if (!IsPermitted (option))
                throw MountOptionNotPermitted (SRC_POS, StringConverter::ToWide (option, true));

            checked += option + ",";
        }

        return checked + EnforcedOptions;
    }

    void UserMountOptions::CheckFilesystemType (const std::string& type)
    {
        for (const char* permitted : PermittedFilesystemTypes)
        {
            if (type == permitted)
                return;
        }
        throw FilesystemTypeNotPermitted (SRC_POS, StringConverter::ToWide (type, true));
    }

    bool UserMountOptions::IsPermitted (const std::string& option) const
    {
        if (IsPermittedFlag (option))
            return true;

        const size_t equals = option.find ('=');
        if (equals == std::string::npos || equals + 1 == option.size())
            return false;

        const std::string name = option.substr (0, equals);
        const std::string value = option.substr (equals + 1);

        // The owner options of filesystems without Unix owners, for the user alone.
        if (name == "uid")
            return value == std::to_string (UserId);
        if (name == "gid")
            return value == std::to_string (GroupId);

        for (const auto& permitted : PermittedValueOptions)
        {
            if (name == permitted.Name)
                return value.find_first_not_of (permitted.ValueCharacters) == std::string::npos;
        }
        return false;
    }

    std::string UserMountOptions::ProbeFilesystemType (const DevicePath& device)
    {
        const std::string probedType = FilesystemTypeProbe::Probe (device);
        if (probedType.empty())
            throw FilesystemTypeNotPermitted (SRC_POS, device);

        CheckFilesystemType (probedType);
        return probedType;
    }
}
