// The filesystem options and types a user who is not root may give the
// elevated service: each option checked alone, nothing that mount(8) could
// read as more than one option, "nosuid" and "nodev" always last.

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "core/options/UserMountOptions.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    TEST (UserMountOptionsTest, OptionsThatOnlyNarrowOrTunePassAndNosuidNodevEndEveryList)
    {
        // The two numbers are the only ones that uid= and gid= may give: the cases show uid=1000
        // and gid=1000 passing, while uid=0 and gid=1001 are refused.
        const UserMountOptions rules (1000, 1000);
        const struct
        {
            const char* Given;
            const char* Passed;
        } cases[] = {
            { "", "nosuid,nodev" },
            { "ro,noexec,noatime", "ro,noexec,noatime,nosuid,nodev" },
            { ",noatime,,", "noatime,nosuid,nodev" },
            { "umask=077,iocharset=utf8,uid=1000,gid=1000", "umask=077,iocharset=utf8,uid=1000,gid=1000,nosuid,nodev" },
            { "nodev,noexec,nosuid", "noexec,nosuid,nodev" },
        };
        for (const auto& c : cases)
        {
            // Empty items are dropped, and a given "nosuid" or "nodev" is moved to the end, not
            // repeated; for example, "nodev,noexec,nosuid" becomes "noexec,nosuid,nodev".
            EXPECT_EQ (c.Passed, rules.Check (c.Given)) << c.Given;
            // Checking an already checked list changes nothing, so the output can be passed on and
            // checked again safely.
            EXPECT_EQ (c.Passed, rules.Check (rules.Check (c.Given))) << c.Given;
        }
    }

    TEST (UserMountOptionsTest, OptionsThatWidenTheMountOrSteerMountAreRefusedByName)
    {
        const UserMountOptions rules (1000, 1000);
        const struct
        {
            const char* Given;
            const wchar_t* Refused;
        } cases[] = {
            { "noatime,suid", L"suid" },
            { "dev", L"dev" },
            { "exec,defaults", L"defaults" },
            { "remount", L"remount" },
            { "bind", L"bind" },
            { "move", L"move" },
            { "X-mount.mkdir=0777", L"X-mount.mkdir=0777" },
            { "x-gvfs-show", L"x-gvfs-show" },
            { "context=system_u:object_r:tmp_t", L"context=system_u:object_r:tmp_t" },
            { "helper=udisks2", L"helper=udisks2" },
            { "x-a=\"", L"x-a=\"" },
            { "umask=\"0", L"umask=\"0" },
            { "umask=0\\", L"umask=0\\" },
            { "umask=0 suid", L"umask=0 suid" },
            { "uid=0", L"uid=0" },
            { "gid=1001", L"gid=1001" },
            { "errors=panic", L"errors=panic" },
            { "umask=", L"umask=" },
            { "rw", L"rw" },
        };
        // Each refusal names only the offending option as given: in "exec,defaults" only
        // "defaults" is named, and "umask=0 suid" is named whole as one option with a blank in it.
        for (const auto& c : cases)
        {
            try
            {
                rules.Check (c.Given);
                ADD_FAILURE() << c.Given << " passed";
            }
            catch (const MountOptionNotPermitted& refused)
            {
                EXPECT_EQ (c.Refused, refused.GetSubject()) << c.Given;
            }
        }
    }

    TEST (UserMountOptionsTest, OnlyTheListedFilesystemTypesPass)
    {
        // Only exact lowercase names pass; an empty name, a trailing comma, another case and a
        // FUSE helper type are all refused below.
        for (const char* type : { "ext4", "vfat", "exfat", "xfs" })
            EXPECT_NO_THROW (UserMountOptions::CheckFilesystemType (type)) << type;
        for (const char* type : { "", "squashfs", "minix", "fuse.sh", "btrfs", "ext4,", "EXT4" })
            EXPECT_THROW (UserMountOptions::CheckFilesystemType (type), FilesystemTypeNotPermitted) << type;
    }
}
