/*
 * Sets up and tears down loop devices for tests through losetup, sfdisk and partx, and uses sysfs
 * to tell which file each device is backed by. LoopDevice creates a sparse file, attaches it,
 * records the node's owner and mode, and can also write and announce a partition table. Its
 * destructor restores the node and detaches through a HeldLoopDevice, so a device is freed only
 * while it is still bound to its own file. LoopDeviceAttachments finds attachments by scanning
 * /sys/block. Failures in destructors become test failures instead of exceptions.
 */
#include "tests/support/LoopDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <list>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Buffer.h"
#include "platform/Process.h"
#include "platform/StringConverter.h"
#include "tests/support/HeldLoopDevice.h"

namespace Varnholde
{
    namespace
    {
        // Whether the path the kernel shows for a device's backing file is that file's.
        bool NamesFile (const std::string& boundFile, const std::string& backingFilePath)
        {
            // The kernel shows a resolved path, so the file's path is made canonical. If that
            // fails, the error-code overload yields an empty path, and the empty check keeps an
            // unbound device from matching it.
            std::error_code error;
            return !boundFile.empty() && boundFile == std::filesystem::canonical (backingFilePath, error).string();
        }

        // deviceName: "loopN", as the kernel names it.
        bool IsBackedBy (const std::string& deviceName, const std::string& backingFilePath)
        {
            // A device with no backing file has no such entry, so attachedFile stays empty and the
            // device does not match.
            std::ifstream backingFile ("/sys/block/" + deviceName + "/loop/backing_file");
            std::string attachedFile;
            std::getline (backingFile, attachedFile);
            return NamesFile (attachedFile, backingFilePath);
        }

    }

    LoopDevice::LoopDevice (uint64_t size, uint32_t sectorSize, const std::vector<Partition>& partitions)
        : BackingFilePath (Directory / "backing.img")
    {
        std::signal (SIGPIPE, SIG_IGN);

        // Creating the file and then resizing it gives a sparse file of exactly size bytes.
        // resize_file throws if the size is refused.
        std::ofstream (BackingFilePath).close();
        std::filesystem::resize_file (BackingFilePath, size);

        // --find takes a free device, and --show prints its path, which is the only output that is
        // read.
        std::list<std::string> arguments { "--find", "--show", "--sector-size", std::to_string (sectorSize) };
        if (!partitions.empty())
            arguments.push_back ("--partscan");
        arguments.push_back ("--");
        arguments.push_back (BackingFilePath);
        // From here on DevicePath is set, so Detach can find the device if a later step fails.
        DevicePath = StringConverter::Trim (Process::Execute ("losetup", arguments));

        try
        {
            // Any answer that is not a /dev/loop path is refused before it is used as a path.
            if (DevicePath.compare (0, 9, "/dev/loop") != 0)
                throw std::runtime_error ("losetup answered \"" + DevicePath + "\"");

            // The node's owner and mode are taken right after attaching, so Detach can restore
            // them after a test changes them.
            if (stat (DevicePath.c_str(), &NodeStatus) != 0)
                throw std::runtime_error ("stat " + DevicePath + ": " + std::strerror (errno));

            if (!partitions.empty())
                AddPartitions (size, sectorSize, partitions);
        }
        catch (...)
        {
            // A destructor does not run for a constructor that throws, so the attachment is undone
            // here. Detach does nothing when the device is no longer backed by this file.
            Detach();
            throw;
        }
    }

    LoopDevice::~LoopDevice ()
    {
        try
        {
            Detach();
        }
        catch (const std::exception& e)
        {
            // Throwing from a destructor would end the process, so the failure is recorded as a
            // test failure instead.
            ADD_FAILURE() << "cannot detach " << DevicePath << ": " << e.what();
        }
    }

    std::string LoopDevice::GetPartitionPath (int number) const
    {
        return DevicePath + "p" + std::to_string (number);
    }

    std::string LoopDevice::GetName () const
    {
        return DevicePath.substr (DevicePath.rfind ('/') + 1);
    }

    // The kernel may lack the parsers for partition tables, so the
    // partitions are handed to it from user space (partx), which adds
    // whatever a kernel scan has not already found.
    void LoopDevice::AddPartitions (uint64_t size, uint32_t sectorSize, const std::vector<Partition>& partitions)
    {
        // The sfdisk script: a DOS label, sizes in sectors, and type 83 for every partition.
        std::string table = "label: dos\nunit: sectors\n";
        for (const Partition& partition : partitions)
        {
            // Example: start 256 and count 1024 with 4096-byte sectors end at 1280 * 4096 = 5 MiB,
            // which fits inside a 16 MiB device.
            if ((partition.StartSector + partition.SectorCount) * sectorSize > size)
                throw std::invalid_argument ("partition beyond the end of the device");
            table += "start=" + std::to_string (partition.StartSector) + ", size=" + std::to_string (partition.SectorCount) + ", type=83\n";
        }

        Buffer script (table.size());
        script.CopyFrom (ConstBufferPtr (reinterpret_cast<const byte*> (table.data()), table.size()));
        Process::Execute ("sfdisk", { "--quiet", "--", DevicePath }, -1, nullptr, &script);
        Process::Execute ("partx", { "--update", "--", DevicePath });

        for (size_t number = 1; number <= partitions.size(); ++number)
        {
            std::string partitionPath = GetPartitionPath (static_cast<int> (number));
            // Each partition node is waited for, up to 100 tries of 50 ms each (about 5 seconds),
            // because the nodes may appear only after partx returns.
            for (int attempt = 0; !std::filesystem::is_block_file (partitionPath); ++attempt)
            {
                if (attempt == 100)
                    throw std::runtime_error (partitionPath + " did not appear");
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
            }
        }
    }

    bool LoopDevice::IsBackedByOwnFile () const
    {
        return IsBackedBy (GetName(), BackingFilePath);
    }

    void LoopDevice::Detach ()
    {
        // If nothing is attached, or the device now backs another file, it is left alone.
        if (DevicePath.empty() || !IsBackedByOwnFile())
            return;

        // The node outlives the attachment: a test that gave it to another
        // user must not leave the next attachment readable by that user.
        if (NodeStatus.st_mode != 0 && (chown (DevicePath.c_str(), NodeStatus.st_uid, NodeStatus.st_gid) != 0 || chmod (DevicePath.c_str(), NodeStatus.st_mode & 07777) != 0))
            ADD_FAILURE() << "cannot give " << DevicePath << " its owner and mode back: " << std::strerror (errno);

        // The binding is checked again on the held descriptor, since it may have changed since
        // IsBackedByOwnFile.
        HeldLoopDevice (DevicePath, [this] (const std::string& boundFile) { return NamesFile (boundFile, BackingFilePath); }).Detach();
    }

    LoopDeviceAttachments::~LoopDeviceAttachments ()
    {
        // Each device is detached on its own, so one failure is reported without stopping the
        // rest.
        for (const std::string& devicePath : GetDevicePaths())
        {
            try
            {
                HeldLoopDevice (devicePath, [this] (const std::string& boundFile) { return NamesFile (boundFile, BackingFilePath); }).Detach();
            }
            catch (const std::exception& e)
            {
                ADD_FAILURE() << e.what();
            }
        }
    }

    std::vector<std::string> LoopDeviceAttachments::GetDevicePaths () const
    {
        std::vector<std::string> devicePaths;
        std::error_code error;
        // If /sys/block cannot be read, the error code makes the result an empty list instead of
        // an exception.
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator ("/sys/block", error))
        {
            std::string deviceName = entry.path().filename().string();
            // Every entry whose name starts with loop is kept only if its backing file is this
            // one.
            if (deviceName.compare (0, 4, "loop") == 0 && IsBackedBy (deviceName, BackingFilePath))
                devicePaths.push_back ("/dev/" + deviceName);
        }
        return devicePaths;
    }

    void WriteToDevice (const std::string& devicePath, uint64_t offset, const std::string& bytes)
    {
        const int device = open (devicePath.c_str(), O_WRONLY | O_CLOEXEC);
        // ASSERT_NE returns from this void function on failure, so no write is attempted on -1.
        ASSERT_NE (-1, device) << devicePath;
        EXPECT_EQ (static_cast<ssize_t> (bytes.size()), pwrite (device, bytes.data(), bytes.size(), static_cast<off_t> (offset)));
        // fsync pushes the write through to the backing file before the node is closed.
        EXPECT_EQ (0, fsync (device));
        close (device);
    }
}
