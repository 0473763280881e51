/*
 * Checks the argument list MountCommand::Run passes to mount(8), and the exception it raises when
 * mount fails. A RecordingProgram placed under the name "mount" captures each call's arguments and
 * can exit with a chosen status and script.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/mount/MountCommand.h"
#include "platform/ExecutedProcessFailed.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/RecordingProgram.h"

namespace Varnholde
{
    // "mount" is a recording stand-in: only what mount(8) is given is under test.
    TEST (MountCommandRunTest, ATargetByDescriptorIsTakenAsItIsAndTheOptionsStayOneArgument)
    {
        // "-oro," is prefixed to the options for read-only, and an empty type drops "-t". A
        // descriptor target becomes the last argument in place of the mount point and adds
        // "--no-canonicalize" in front.
        const struct
        {
            const char* Type;
            bool ReadOnly;
            const char* Options;
            std::string DescriptorTarget;
            std::vector<std::string> Arguments;
        } rows[] = {
            { "ext4", true, "nosuid,nodev", "", { "-t", "ext4", "-oro,nosuid,nodev", "--", "/dev/loop3", "/mnt/v1" } },
            { "", true, "", "", { "-oro", "--", "/dev/loop3", "/mnt/v1" } },
            { "ext4", true, "nosuid,nodev", "/proc/self/fd/7",
                { "--no-canonicalize", "-t", "ext4", "-oro,nosuid,nodev", "--", "/dev/loop3", "/proc/self/fd/7" } },
            { "vfat", false, "uid=1000,nosuid", "/proc/self/fd/7",
                { "--no-canonicalize", "-t", "vfat", "-ouid=1000,nosuid", "--", "/dev/loop3", "/proc/self/fd/7" } },
        };

        for (const auto& row : rows)
        {
            // A new recorder per row means GetCalls holds only that row's call.
            RecordingProgram mount ("mount");
            MountCommand::Run (DevicePath ("/dev/loop3"), DirectoryPath ("/mnt/v1"), row.Type, row.ReadOnly, row.Options, row.DescriptorTarget);
            EXPECT_EQ (RecordingProgram::CallList { row.Arguments }, mount.GetCalls());
        }
    }

    TEST (MountCommandRunTest, AFailureNamesTheMountPointWhereMountNamedTheDescriptor)
    {
        // Exits with 32 and writes to stderr a message naming its last argument, here the
        // descriptor path.
        RecordingProgram mount ("mount", { 32 }, { RecordingProgram::IgnoreInput,
            "for last; do :; done; echo \"mount: $last: wrong fs type; $last is not usable\" >&2" });

        // The exit code is kept, but the error output names /mnt/v1 wherever mount named
        // /proc/self/fd/7.
        EXPECT_THROW_EXACTLY (MountCommand::Run (DevicePath ("/dev/loop3"), DirectoryPath ("/mnt/v1"), "ext4", false, "nosuid",
            "/proc/self/fd/7"), ExecutedProcessFailed,
            EXPECT_EQ (32, caughtException.GetExitCode());
            EXPECT_EQ ("mount: /mnt/v1: wrong fs type; /mnt/v1 is not usable\n", caughtException.GetErrorOutput()));
    }
}
