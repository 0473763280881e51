#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/OpenCoreLinux.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        const uint64_t ImageSize = 1 << 20;

        std::string MakeImage (const TemporaryDirectory& directory, const std::string& name)
        {
            const std::string path = directory / name;
            std::ofstream (path).close();
            std::filesystem::resize_file (path, ImageSize);
            return path;
        }

        std::string DeviceName (const std::string& devicePath)
        {
            return devicePath.substr (devicePath.rfind ('/') + 1);
        }

        int DeviceNumber (const std::string& devicePath)
        {
            return std::stoi (DeviceName (devicePath).substr (4));
        }

        // The first line of a sysfs attribute; empty when there is none.
        std::string ReadAttribute (const std::string& path)
        {
            std::ifstream file (path);
            std::string line;
            std::getline (file, line);
            return line;
        }

        std::string BackingFileOf (const std::string& devicePath)
        {
            return ReadAttribute ("/sys/block/" + DeviceName (devicePath) + "/loop/backing_file");
        }

        std::string Canonical (const std::string& path)
        {
            return std::filesystem::canonical (path).string();
        }

        // The kernel lets a device go only once a prober that has it open (udev) lets go too.
        bool WaitUntilDetached (const LoopDeviceAttachments& attachments)
        {
            for (int attempt = 0; attempt < 100; ++attempt)
            {
                if (attachments.GetDevicePaths().empty())
                    return true;
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
            }
            return false;
        }

        // One attach in a child process of its own, which starts it once
        // the gate (the read end of a pipe) reports the end of its data.
        class AttachingProcess
        {
        public:
            AttachingProcess (const std::string& imagePath, int gateReadEnd, int gateWriteEnd) : Pid (-1), AnswerReadEnd (-1)
            {
                int answerPipe[2];
                if (pipe (answerPipe) != 0)
                    throw std::runtime_error ("pipe failed");

                Pid = fork();
                if (Pid == 0)
                {
                    close (gateWriteEnd);
                    close (answerPipe[0]);
                    char ignored;
                    while (read (gateReadEnd, &ignored, 1) > 0) { }

                    std::string answer;
                    try
                    {
                        answer = std::string (OpenCoreLinux().AttachFileToLoopDevice (FilePath (imagePath), false));
                    }
                    catch (const std::exception& e)
                    {
                        answer = std::string ("failed: ") + typeid (e).name() + " " + e.what();
                    }
                    ssize_t written = write (answerPipe[1], answer.data(), answer.size());
                    _exit (written == static_cast<ssize_t> (answer.size()) ? 0 : 1);
                }

                close (answerPipe[1]);
                AnswerReadEnd = answerPipe[0];
                if (Pid == -1)
                {
                    close (AnswerReadEnd);
                    throw std::runtime_error ("fork failed");
                }
            }

            AttachingProcess (const AttachingProcess&) = delete;
            AttachingProcess& operator= (const AttachingProcess&) = delete;

            ~AttachingProcess ()
            {
                close (AnswerReadEnd);
                if (Pid > 0)
                {
                    kill (Pid, SIGKILL);
                    waitpid (Pid, nullptr, 0);
                }
            }

            // What the child wrote before it ended, waiting until the deadline at most.
            std::string GetAnswer (std::chrono::steady_clock::time_point deadline)
            {
                std::string answer;
                for (;;)
                {
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
                    pollfd answerPipe { AnswerReadEnd, POLLIN, 0 };
                    if (left <= 0 || poll (&answerPipe, 1, static_cast<int> (left)) <= 0)
                        return answer + " (timed out)";

                    char buffer[256];
                    ssize_t count = read (AnswerReadEnd, buffer, sizeof (buffer));
                    if (count <= 0)
                        break;
                    answer.append (buffer, static_cast<size_t> (count));
                }

                waitpid (Pid, nullptr, 0);
                Pid = -1;
                return answer;
            }

        private:
            pid_t Pid;
            int AnswerReadEnd;
        };
    }

    TEST (CoreLinuxLoopDeviceTest, AttachesReadOnlyOrWritableWithTheFileBehindAndDetaches)
    {
        OpenCoreLinux core;

        for (bool readOnly : { true, false })
        {
            SCOPED_TRACE (readOnly ? "read-only" : "writable");
            TemporaryDirectory directory;
            const std::string image = MakeImage (directory, "volume.img");
            LoopDeviceAttachments attachments (image);

            const std::string device = core.AttachFileToLoopDevice (FilePath (image), readOnly);
            ASSERT_EQ (std::vector<std::string> { device }, attachments.GetDevicePaths());
            EXPECT_EQ (Canonical (image), BackingFileOf (device));
            EXPECT_EQ (readOnly ? "1" : "0", ReadAttribute ("/sys/block/" + DeviceName (device) + "/ro"));

            core.DetachLoopDevice (DevicePath (device));
            EXPECT_TRUE (WaitUntilDetached (attachments));
        }
    }

    TEST (CoreLinuxLoopDeviceTest, BusyNodesAreSkippedAndLeftAsTheyWere)
    {
        // Each takes the lowest free number, so the scan from 0 meets them first.
        LoopDevice busy[] = { LoopDevice (ImageSize), LoopDevice (ImageSize), LoopDevice (ImageSize) };

        TemporaryDirectory directory;
        const std::string image = MakeImage (directory, "volume.img");
        LoopDeviceAttachments attachments (image);

        OpenCoreLinux core;
        const std::string device = core.AttachFileToLoopDevice (FilePath (image), true);
        EXPECT_EQ (std::vector<std::string> { device }, attachments.GetDevicePaths());
        EXPECT_EQ (Canonical (image), BackingFileOf (device));

        for (const LoopDevice& taken : busy)
        {
            EXPECT_NE (taken.GetPath(), device);
            EXPECT_EQ (Canonical (taken.GetBackingFilePath()), BackingFileOf (taken.GetPath()));
        }

        // Other work on the machine may free a lower node meanwhile: the
        // scan then ends there and never meets the busy ones.
        if (DeviceNumber (device) < DeviceNumber (busy[0].GetPath()))
            GTEST_SKIP() << "a node below the busy ones was freed by other work: " << device;
        EXPECT_GT (DeviceNumber (device), DeviceNumber (busy[0].GetPath()));
    }

    // The nodes are picked by the program, not the kernel: attaches that
    // race for one node must end on different nodes, never on a node that
    // another file holds.
    TEST (CoreLinuxLoopDeviceTest, ConcurrentAttachesEachEndOnANodeOfTheirOwn)
    {
        const int attachCount = 4;
        TemporaryDirectory directory;
        std::vector<std::string> images;
        std::vector<std::unique_ptr<LoopDeviceAttachments>> attachments;
        for (int i = 0; i < attachCount; ++i)
        {
            images.push_back (MakeImage (directory, "volume" + std::to_string (i) + ".img"));
            attachments.emplace_back (new LoopDeviceAttachments (images.back()));
        }

        int gate[2];
        ASSERT_EQ (0, pipe (gate));
        std::vector<std::unique_ptr<AttachingProcess>> processes;
        for (const std::string& image : images)
            processes.emplace_back (new AttachingProcess (image, gate[0], gate[1]));
        close (gate[0]);
        close (gate[1]);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
        std::set<std::string> devices;
        for (int i = 0; i < attachCount; ++i)
        {
            const std::string device = processes[i]->GetAnswer (deadline);
            SCOPED_TRACE (images[i] + " -> " + device);
            ASSERT_EQ (0u, device.find ("/dev/loop"));
            EXPECT_EQ (std::vector<std::string> { device }, attachments[i]->GetDevicePaths());
            EXPECT_EQ (Canonical (images[i]), BackingFileOf (device));
            devices.insert (device);
        }
        EXPECT_EQ (static_cast<size_t> (attachCount), devices.size());
    }
}
