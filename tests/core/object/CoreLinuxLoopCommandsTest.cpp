/*
 * Checks how CoreLinux attaches an image to a loop device, and detaches one, by running a
 * RecordingProgram named losetup that returns scripted exit statuses and records each argument
 * list. The attach tests build the expected node order from this machine's loop nodes that are
 * block files, and skip when too few exist. They then compare that order with the recorded runs.
 * The scripted error output decides whether a refused read-only attempt is repeated writable on
 * the same node or the next node is tried. The detach test counts retries, and one attach test
 * empties PATH to see what happens when losetup cannot be started.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "platform/SystemException.h"
#include "tests/core/OpenCoreLinux.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/RecordingProgram.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        // The loop device nodes of this machine, in the order in which they are tried.
        std::vector<std::string> LoopDeviceNodes ()
        {
            std::vector<std::string> nodes;
            // Numbers 0 to 255 are probed, and for each number the three spellings are tried in
            // order. The break keeps at most one node per number: if /dev/loop3 is a block file,
            // /dev/loop/3 is never looked at.
            for (int number = 0; number < 256; ++number)
            {
                for (const char* prefix : { "/dev/loop", "/dev/loop/", "/dev/.static/dev/loop" })
                {
                    std::string node = prefix + std::to_string (number);
                    if (std::filesystem::is_block_file (node))
                    {
                        nodes.push_back (node);
                        break;
                    }
                }
            }
            return nodes;
        }

        // Not a file that exists: losetup is a stand-in here. The name
        // looks like options and holds a blank, and must arrive as one path.
        const char* const ImageName = "-d volume image.img";
    }

    TEST (CoreLinuxLoopCommandsTest, AttachTriesNodeAfterNodeUntilOneTakesTheFile)
    {
        const std::vector<std::string> nodes = LoopDeviceNodes();
        if (nodes.size() < 3)
            GTEST_SKIP() << "needs three loop device nodes, found " << nodes.size();

        OpenCoreLinux core;
        // Statuses 1, 1, 0 answer the three runs in turn, so the first two nodes refuse and the
        // third takes the file. Every run gets "--" before the node, so the image name is not read
        // as the -d option.
        RecordingProgram losetup ("losetup", { 1, 1, 0 });

        EXPECT_EQ (DevicePath (nodes[2]), core.AttachFileToLoopDevice (FilePath (ImageName), false));
        EXPECT_EQ ((RecordingProgram::CallList {
                       { "--", nodes[0], ImageName },
                       { "--", nodes[1], ImageName },
                       { "--", nodes[2], ImageName } }),
            losetup.GetCalls());
    }

    // A losetup that refuses "-r" still attaches the file, writable, to the same node.
    TEST (CoreLinuxLoopCommandsTest, ReadOnlyAttachRetriesEachNodeWithoutTheReadOnlyOption)
    {
        const std::vector<std::string> nodes = LoopDeviceNodes();
        if (nodes.size() < 2)
            GTEST_SKIP() << "needs two loop device nodes, found " << nodes.size();

        OpenCoreLinux core;
        // The script prints the invalid-option message whenever the first argument is -r. Node 0
        // refuses read-only with that message and is retried writable, which fails silently with
        // status 1. Node 1 refuses read-only the same way, and its writable retry returns 0, so
        // nodes[1] comes back after four runs.
        RecordingProgram losetup ("losetup", { 1, 1, 1, 0 },
            { RecordingProgram::IgnoreInput, "[ \"$1\" != -r ] || echo \"losetup: invalid option -- 'r'\" >&2" });

        EXPECT_EQ (DevicePath (nodes[1]), core.AttachFileToLoopDevice (FilePath (ImageName), true));
        EXPECT_EQ ((RecordingProgram::CallList {
                       { "-r", "--", nodes[0], ImageName },
                       { "--", nodes[0], ImageName },
                       { "-r", "--", nodes[1], ImageName },
                       { "--", nodes[1], ImageName } }),
            losetup.GetCalls());
    }

    // A node taken by someone else between the scan and the attach may be
    // free again a moment later: a read-only attach never takes it writable.
    TEST (CoreLinuxLoopCommandsTest, ReadOnlyAttachSkipsABusyNodeWithoutRetryingItWritable)
    {
        const std::vector<std::string> nodes = LoopDeviceNodes();
        if (nodes.size() < 2)
            GTEST_SKIP() << "needs two loop device nodes, found " << nodes.size();

        OpenCoreLinux core;
        // The script prints a busy message, naming the node in $3, whenever the run's status is
        // not 0. Status 1 on nodes[0] is therefore a busy refusal with no writable retry, and the
        // read-only run on nodes[1] returns 0, so only two runs happen.
        RecordingProgram losetup ("losetup", { 1, 0 },
            { RecordingProgram::IgnoreInput, "[ \"$status\" = 0 ] || echo \"losetup: $3: failed to set up loop device: Device or resource busy\" >&2" });

        EXPECT_EQ (DevicePath (nodes[1]), core.AttachFileToLoopDevice (FilePath (ImageName), true));
        EXPECT_EQ ((RecordingProgram::CallList {
                       { "-r", "--", nodes[0], ImageName },
                       { "-r", "--", nodes[1], ImageName } }),
            losetup.GetCalls());
    }

    // Numbers without a node cost no losetup run.
    TEST (CoreLinuxLoopCommandsTest, AttachFailsWhenEveryNodeRefusesTheFile)
    {
        // This test is not skipped on a machine without loop nodes: no run is expected then, and
        // the attach must still throw.
        const std::vector<std::string> nodes = LoopDeviceNodes();
        OpenCoreLinux core;

        for (bool readOnly : { false, true })
        {
            SCOPED_TRACE (readOnly ? "read-only" : "writable");
            // Status 1 answers every run. Without an invalid-option message the read-only pass
            // adds no writable retries, so both modes expect exactly one run per node.
            RecordingProgram losetup ("losetup", { 1 });

            // The subject is the image name unchanged as a wide string, blank and leading dash
            // included, and what() gives the attaching method as the throwing position.
            EXPECT_THROW_EXACTLY (core.AttachFileToLoopDevice (FilePath (ImageName), readOnly), LoopDeviceSetupFailed,
                EXPECT_PRED_FORMAT2 (IsSourcePositionOf, caughtException.what(), "Varnholde::CoreLinux::AttachFileToLoopDevice");
                EXPECT_EQ (std::wstring (L"-d volume image.img"), caughtException.GetSubject()));
            EXPECT_EQ (nodes.size(), losetup.GetCalls().size());
        }
    }

    TEST (CoreLinuxLoopCommandsTest, AttachStopsAtOnceWhenLosetupCannotBeStarted)
    {
        if (LoopDeviceNodes().empty())
            GTEST_SKIP() << "needs a loop device node";

        OpenCoreLinux core;
        TemporaryDirectory emptyDirectory;
        // With PATH pointing at an empty directory no losetup can be found. The expected type is
        // SystemException, not LoopDeviceSetupFailed, so a failure to start is not counted as one
        // more refusing node.
        EnvironmentVariable path ("PATH", emptyDirectory.GetPath());

        EXPECT_THROW (core.AttachFileToLoopDevice (FilePath (ImageName), true), SystemException);
    }

    TEST (CoreLinuxLoopCommandsTest, DetachIsTriedSevenTimesInAll)
    {
        OpenCoreLinux core;
        // No device: should the stand-in be missed, the real losetup finds nothing to detach.
        const std::string device = "/dev/varnholde-test-no-such-loop";
        const RecordingProgram::ArgumentList detach { "-d", device };

        {
            // Two failed detaches are followed by one that returns 0, which gives three identical
            // "-d device" runs and no exception.
            RecordingProgram losetup ("losetup", { 1, 1, 0 });
            core.DetachLoopDevice (DevicePath (device));
            EXPECT_EQ (RecordingProgram::CallList (3, detach), losetup.GetCalls());
        }
        {
            // When every run fails, the detach gives up after seven runs in all and reports
            // ExecutedProcessFailed.
            RecordingProgram losetup ("losetup", { 1 });
            EXPECT_THROW (core.DetachLoopDevice (DevicePath (device)), ExecutedProcessFailed);
            EXPECT_EQ (RecordingProgram::CallList (7, detach), losetup.GetCalls());
        }
    }
}
