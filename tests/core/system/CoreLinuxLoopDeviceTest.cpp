#include <algorithm>
#include <cerrno>
#include <fcntl.h>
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

#include <linux/loop.h>
#include <sys/ioctl.h>

#include <atomic>

#include <gtest/gtest.h>

#include "tests/core/system/OpenCoreLinux.h"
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

        // The highest number of a loop device the machine has at this moment.
        int HighestLoopDeviceNumber ()
        {
            int highest = -1;
            for (const auto& entry : std::filesystem::directory_iterator ("/sys/block"))
            {
                const std::string name = entry.path().filename().string();
                if (name.compare (0, 4, "loop") == 0 && name.find_first_not_of ("0123456789", 4) == std::string::npos && name.size() > 4)
                    highest = std::max (highest, std::stoi (name.substr (4)));
            }
            return highest;
        }

        int DeviceNumber (const std::string& devicePath)
        {
            return std::stoi (DeviceName (devicePath).substr (4));
        }

        std::string Canonical (const std::string& path)
        {
            return std::filesystem::canonical (path).string();
        }

        // Another program that binds, to a file of its own, each free loop
        // device the moment this process opens it: the worst case of one
        // that binds one free device after the other while an attach looks
        // for the holders of the device the kernel named. Its devices go
        // with it.
        class BinderOfOpenedDevices
        {
        public:
            explicit BinderOfOpenedDevices (const std::string& backingFile)
                : BackingFile (open (backingFile.c_str(), O_RDWR | O_CLOEXEC)), Stop (false), Binder ([this] { BindWhatIsOpened(); })
            {
            }
            BinderOfOpenedDevices (const BinderOfOpenedDevices&) = delete;
            BinderOfOpenedDevices& operator= (const BinderOfOpenedDevices&) = delete;

            ~BinderOfOpenedDevices ()
            {
                Stop = true;
                Binder.join();
                for (int device : Bound)
                    close (device);
                close (BackingFile);
            }

        private:
            void BindWhatIsOpened ()
            {
                const size_t MaxBound = 100;
                while (!Stop && Bound.size() < MaxBound)
                {
                    for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd"))
                    {
                        std::error_code error;
                        const std::string target = std::filesystem::read_symlink (entry.path(), error).string();
                        if (error || target.compare (0, 9, "/dev/loop") != 0 || target.find_first_not_of ("0123456789", 9) != std::string::npos)
                            continue;

                        const int device = open (target.c_str(), O_RDWR | O_CLOEXEC);
                        if (device == -1)
                            continue;
                        loop_config configuration {};
                        configuration.fd = static_cast<__u32> (BackingFile);
                        configuration.info.lo_flags = LO_FLAGS_AUTOCLEAR;
                        if (ioctl (device, LOOP_CONFIGURE, &configuration) == 0)
                            Bound.push_back (device);
                        else
                            close (device);
                    }
                }
            }

            const int BackingFile;
            std::atomic<bool> Stop;
            std::vector<int> Bound;
            std::thread Binder;
        };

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
                        // Kept when this process ends, for the parent to look at.
                        const std::unique_ptr<AttachedLoopDevice> device = OpenCoreLinux().AttachFileToLoopDevice (FilePath (imagePath), false);
                        device->KeepBound();
                        answer = std::string (device->GetPath());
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

    TEST (CoreLinuxLoopDeviceTest, ADeviceNothingTakesOverIsFreedWithItsHolder)
    {
        OpenCoreLinux core;

        for (bool readOnly : { true, false })
        {
            SCOPED_TRACE (readOnly ? "read-only" : "writable");
            TemporaryDirectory directory;
            const std::string image = MakeImage (directory, "volume.img");
            LoopDeviceAttachments attachments (image);

            std::unique_ptr<AttachedLoopDevice> device = core.AttachFileToLoopDevice (FilePath (image), readOnly);
            const std::string path = device->GetPath();
            ASSERT_EQ (std::vector<std::string> { path }, attachments.GetDevicePaths());
            EXPECT_EQ (Canonical (image), BackingFileOf (path));
            EXPECT_EQ (readOnly ? "1" : "0", ReadAttribute ("/sys/block/" + DeviceName (path) + "/ro"));
            EXPECT_EQ ("1", ReadAttribute ("/sys/block/" + DeviceName (path) + "/loop/autoclear"));

            device.reset();
            EXPECT_TRUE (WaitUntilDetached (attachments));
        }
    }

    // A device kept bound stays once its holder has gone; found again by its
    // file, it is freed by the holders of the moment, the last one last.
    TEST (CoreLinuxLoopDeviceTest, AKeptDeviceIsFoundByItsFileAndFreedWhenItsLastHolderLetsGo)
    {
        OpenCoreLinux core;
        TemporaryDirectory directory;
        const std::string image = MakeImage (directory, "volume.img");
        const std::string other = MakeImage (directory, "other.img");
        LoopDeviceAttachments attachments (image);
        LoopDeviceAttachments otherAttachments (other);

        std::string path;
        {
            const std::unique_ptr<AttachedLoopDevice> device = core.AttachFileToLoopDevice (FilePath (image), false);
            device->KeepBound();
            path = device->GetPath();
        }
        const std::unique_ptr<AttachedLoopDevice> otherDevice = core.AttachFileToLoopDevice (FilePath (other), false);
        ASSERT_EQ (std::vector<std::string> { path }, attachments.GetDevicePaths());
        EXPECT_EQ ("0", ReadAttribute ("/sys/block/" + DeviceName (path) + "/loop/autoclear"));

        AttachedLoopDeviceList found = core.FindLoopDevices (FilePath (image));
        ASSERT_EQ (1u, found.size());
        EXPECT_EQ (path, std::string (found.front()->GetPath()));
        EXPECT_TRUE (core.FindLoopDevices (FilePath (directory / "none.img")).empty());

        // Someone else has the device open: it goes once they let go.
        const int reader = open (path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_NE (-1, reader);
        found.front()->Detach();
        found.clear();
        EXPECT_EQ (std::vector<std::string> { path }, attachments.GetDevicePaths());
        close (reader);
        EXPECT_TRUE (WaitUntilDetached (attachments));

        EXPECT_EQ (std::vector<std::string> { std::string (otherDevice->GetPath()) }, otherAttachments.GetDevicePaths());
    }

    // Devices bound to other files are never touched: each attach ends on a
    // device of its own, bound to its file.
    TEST (CoreLinuxLoopDeviceTest, BoundDevicesAreLeftAsTheyWere)
    {
        LoopDevice busy[] = { LoopDevice (ImageSize), LoopDevice (ImageSize) };

        OpenCoreLinux core;
        TemporaryDirectory directory;
        std::set<std::string> devices;
        std::vector<std::unique_ptr<AttachedLoopDevice>> held;
        const size_t attachCount = 3;
        for (size_t i = 0; i < attachCount; ++i)
        {
            const std::string image = MakeImage (directory, "volume" + std::to_string (i) + ".img");
            held.push_back (core.AttachFileToLoopDevice (FilePath (image), true));
            EXPECT_EQ (Canonical (image), BackingFileOf (held.back()->GetPath()));
            devices.insert (held.back()->GetPath());
        }
        EXPECT_EQ (attachCount, devices.size());

        for (const LoopDevice& taken : busy)
        {
            EXPECT_EQ (0u, devices.count (taken.GetPath()));
            EXPECT_EQ (Canonical (taken.GetBackingFilePath()), BackingFileOf (taken.GetPath()));
        }
    }

    // When no device is free the kernel makes one, and an attach goes on.
    // The test takes devices from the kernel's allocator (losetup --find,
    // as the fixture binds) until it hands out one beyond all that existed
    // just before: then none of those was free. On a machine that holds
    // more free devices than MaxTaken it stops there and says so, rather
    // than bind them all.
    TEST (CoreLinuxLoopDeviceTest, AnAttachWhenNoDeviceIsFreeGoesOnOnADeviceTheKernelMakes)
    {
        const size_t MaxTaken = 64;
        std::vector<std::unique_ptr<LoopDevice>> taken;
        for (;;)
        {
            if (taken.size() == MaxTaken)
                GTEST_SKIP() << "this machine holds more than " << MaxTaken << " free loop devices; the test takes no more";
            const int highest = HighestLoopDeviceNumber();
            taken.emplace_back (new LoopDevice (ImageSize));
            if (DeviceNumber (taken.back()->GetPath()) > highest)
                break;
        }

        OpenCoreLinux core;
        TemporaryDirectory directory;
        const std::string image = MakeImage (directory, "volume.img");
        const std::unique_ptr<AttachedLoopDevice> device = core.AttachFileToLoopDevice (FilePath (image), true);
        EXPECT_EQ (Canonical (image), BackingFileOf (device->GetPath()));
        for (const std::unique_ptr<LoopDevice>& own : taken)
        {
            EXPECT_NE (own->GetPath(), std::string (device->GetPath()));
            EXPECT_EQ (Canonical (own->GetBackingFilePath()), BackingFileOf (own->GetPath()));
        }
    }

    // A program that binds each free device the moment the attach has
    // opened it wins device after device, more than an attach passes over:
    // the attach goes on to the next each time, and ends on one of its own.
    TEST (CoreLinuxLoopDeviceTest, AnAttachOutlastsAProgramThatBindsEachDeviceItOpens)
    {
        OpenCoreLinux core;
        TemporaryDirectory directory;
        const std::string image = MakeImage (directory, "volume.img");
        std::unique_ptr<AttachedLoopDevice> device;
        {
            const BinderOfOpenedDevices binder (MakeImage (directory, "other.img"));
            device = core.AttachFileToLoopDevice (FilePath (image), true);
        }
        EXPECT_EQ (Canonical (image), BackingFileOf (device->GetPath()));
    }

    // The device is picked by the kernel: attaches of many processes that
    // race for one device end on different devices, never on a device that
    // another file holds, and none finds the others in its way.
    TEST (CoreLinuxLoopDeviceTest, ConcurrentAttachesEachEndOnADeviceOfTheirOwn)
    {
        const int attachCount = 12;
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
