/*
 * Gives a test its own root directory with tmp and mnt subdirectories, exported as TMPDIR and
 * VARNHOLDE_MOUNT_PREFIX. Each volume it mounts or tracks is recorded with the server and watcher
 * found for it. At destruction the core dismounts the recorded volumes first. ForceCleanup then
 * kills processes, unmounts lazily, detaches loop devices and removes empty directories.
 * FindLeftovers reports whatever remains, and IsOwnPath decides what belongs to this object by a
 * prefix test against the canonical root.
 */
#include "tests/support/mount/MountedVolumeCleanup.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "core/mount/MountRecord.h"
#include "platform/Process.h"
#include "platform/StringConverter.h"
#include "tests/support/HeldLoopDevice.h"

namespace Varnholde
{
    namespace
    {
        // Upper bound on kill rounds per volume file in ForceCleanup, so a server that keeps
        // reappearing cannot loop it forever.
        const int MaxServersPerVolume = 16;
        // Length of one shared deadline in seconds, both in WaitForEnd and across all records in
        // FindLeftovers.
        const int ProcessEndSeconds = 10;
        const std::chrono::milliseconds PollInterval (20);

        struct MountEntry
        {
            std::string Device;
            std::string MountPoint;
            std::string Type;
        };

        struct LoopDeviceEntry
        {
            std::string Device;
            std::string BackingFile;
        };

        // The table escapes blanks, tabs, newlines and backslashes in octal.
        std::string Unescape (const std::string& field)
        {
            std::string text;
            for (size_t i = 0; i < field.size(); ++i)
            {
                // A backslash counts as an escape only when three octal digits follow: i + 3 must
                // lie inside the field, and the first non-octal character must come at i + 4 or
                // later. So "a\040b" becomes "a b", while a short "\04" is copied as it stands.
                if (field[i] == '\\' && i + 3 < field.size() && field.find_first_not_of ("01234567", i + 1) >= i + 4)
                {
                    text += static_cast<char> (std::stoi (field.substr (i + 1, 3), nullptr, 8));
                    i += 3;
                }
                else
                {
                    text += field[i];
                }
            }
            return text;
        }

        // In table order.
        std::vector<MountEntry> ReadMountTable ()
        {
            std::vector<MountEntry> entries;
            std::ifstream table ("/proc/self/mounts");
            std::string line;
            while (std::getline (table, line))
            {
                std::istringstream fields (line);
                MountEntry entry;
                // Only the first three fields are read, and the type is kept as it stands.
                fields >> entry.Device >> entry.MountPoint >> entry.Type;
                entry.Device = Unescape (entry.Device);
                entry.MountPoint = Unescape (entry.MountPoint);
                entries.push_back (entry);
            }
            return entries;
        }

        std::vector<LoopDeviceEntry> ListLoopDevices ()
        {
            std::vector<LoopDeviceEntry> devices;
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator ("/sys/block", error))
            {
                const std::string name = entry.path().filename().string();
                std::ifstream backingFile (entry.path() / "loop" / "backing_file");
                std::string file;
                // A device whose loop/backing_file yields no line is skipped, as is any name not
                // starting with loop.
                if (name.compare (0, 4, "loop") == 0 && std::getline (backingFile, file))
                    devices.push_back ({ "/dev/" + name, file });
            }
            return devices;
        }

        std::vector<std::string> ListDirectory (const std::string& directory)
        {
            std::vector<std::string> entries;
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator (directory, error))
                entries.push_back (entry.path().string());
            return entries;
        }

        void RunIgnoringFailure (const std::string& program, const std::list<std::string>& arguments)
        {
            try
            {
                Process::Execute (program, arguments);
            }
            catch (const std::exception&)
            {
            }
        }

        // The server now holding the volume file, and the recorded ones, that still run.
        std::vector<ProcessIdentity> GetRunningProcesses (const std::string& volumePath, const VolumeProcesses& recorded)
        {
            std::vector<ProcessIdentity> running;
            // The server found now by path and the recorded server are checked separately, so a
            // server that replaced the recorded one is caught too.
            for (const ProcessIdentity& process : { VolumeProcesses::Find (volumePath).Server, recorded.Server, recorded.Watcher })
            {
                if (process.IsRunning())
                    running.push_back (process);
            }
            return running;
        }

        void WaitForEnd (const std::vector<ProcessIdentity>& processes)
        {
            // The deadline is shared, so all processes together wait at most ProcessEndSeconds,
            // not each of them.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (ProcessEndSeconds);
            for (const ProcessIdentity& process : processes)
            {
                while (process.IsRunning() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for (PollInterval);
            }
        }
    }

    // Members initialize in declaration order, so Root exists before RootPath reads it; canonical
    // resolves symlinks, so that IsOwnPath's prefix test matches the resolved paths found in the
    // mount table and sysfs.
    MountedVolumeCleanup::MountedVolumeCleanup (CoreBase& core)
        : MountingCore (core),
          RootPath (std::filesystem::canonical (Root.GetPath()).string()),
          TempDirectory (RootPath + "/tmp"),
          MountDirectory (RootPath + "/mnt"),
          MountPrefix (MountDirectory + "/varnholde"),
          TempDirectoryVariable ("TMPDIR", TempDirectory),
          MountPrefixVariable ("VARNHOLDE_MOUNT_PREFIX", MountPrefix)
    {
        // Like /tmp and /media, reachable by every user: a test may look
        // at the mounts as another one.
        std::filesystem::permissions (RootPath, std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
            std::filesystem::perm_options::add);
        std::filesystem::create_directory (TempDirectory);
        // All permissions plus the sticky bit give mode 1777, as on /tmp: every user may create
        // entries, but only an entry's owner may remove it.
        std::filesystem::permissions (TempDirectory, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
        std::filesystem::create_directory (MountDirectory);
    }

    MountedVolumeCleanup::~MountedVolumeCleanup ()
    {
        // The core's own dismounts go first, forcing handles only what they left, and the search
        // for leftovers comes last so that it sees the final state.
        DismountThroughCore();
        ForceCleanup();

        for (const std::string& leftover : FindLeftovers())
        {
            // Directories go with the object's own directory.
            if (leftover.compare (0, 10, "directory ") != 0)
                ADD_FAILURE() << "left behind after cleanup: " << leftover;
        }
    }

    SharedPtr<VolumeInfo> MountedVolumeCleanup::Mount (MountOptions& options)
    {
        const std::string volumePath = StringConverter::ToSingle (std::wstring (*options.Path));
        // The record is pushed before the mount, so a volume whose mount throws is still taken
        // down; its processes then stay default, because the lookup below runs only after a
        // successful mount.
        Records.push_back ({ volumePath, VolumeProcesses() });

        SharedPtr<VolumeInfo> mountedVolume = MountingCore.MountVolume (options);
        Records.back().Processes = VolumeProcesses::Find (volumePath);
        return mountedVolume;
    }

    void MountedVolumeCleanup::Track (const std::string& volumePath)
    {
        Records.push_back ({ volumePath, VolumeProcesses::Find (volumePath) });
    }

    VolumeProcesses MountedVolumeCleanup::GetProcesses (const std::string& volumePath) const
    {
        // Searching from the back returns the latest record for the path, since one volume may be
        // mounted several times.
        for (auto record = Records.rbegin(); record != Records.rend(); ++record)
        {
            if (record->VolumePath == volumePath)
                return record->Processes;
        }
        return VolumeProcesses();
    }

    std::vector<std::string> MountedVolumeCleanup::FindLeftovers () const
    {
        std::vector<std::string> leftovers;

        for (const LoopDeviceEntry& loopDevice : ListLoopDevices())
        {
            if (IsOwnPath (loopDevice.BackingFile))
                leftovers.push_back ("loop device " + loopDevice.Device + " on " + loopDevice.BackingFile);
        }

        for (const MountEntry& entry : ReadMountTable())
        {
            if (IsOwnPath (entry.MountPoint))
                leftovers.push_back ("mount " + entry.Device + " on " + entry.MountPoint + " (" + entry.Type + ")");
        }

        // A server ends shortly after its mount has gone, and its watcher with it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (ProcessEndSeconds);
        for (const MountRecord& record : Records)
        {
            std::vector<ProcessIdentity> processes = GetRunningProcesses (record.VolumePath, record.Processes);
            // Each record is polled until its processes have ended or the deadline shared by all
            // records passes; whatever still runs then is reported.
            while (!processes.empty() && std::chrono::steady_clock::now() < deadline)
            {
                std::this_thread::sleep_for (PollInterval);
                processes = GetRunningProcesses (record.VolumePath, record.Processes);
            }

            for (const ProcessIdentity& process : processes)
                leftovers.push_back ("process " + std::to_string (process.Id) + " of " + record.VolumePath);
        }

        for (const std::string& directory : { TempDirectory, MountDirectory })
        {
            for (const std::string& entry : ListDirectory (directory))
                leftovers.push_back ("directory " + entry);
        }

        // The qualified MountRecord is the namespace's class, not this object's private struct of
        // the same name.
        for (const DirectoryPath& auxMountPoint : Varnholde::MountRecord::FindAll())
        {
            if (IsOwnPath (auxMountPoint))
                leftovers.push_back ("record of " + std::string (auxMountPoint));
        }
        return leftovers;
    }

    void MountedVolumeCleanup::DismountThroughCore ()
    {
        // Newest first, so later mounts go before earlier ones.
        for (auto record = Records.rbegin(); record != Records.rend(); ++record)
        {
            // A failure is caught per record, so the remaining volumes are still dismounted.
            try
            {
                for (const SharedPtr<VolumeInfo>& mountedVolume : MountingCore.GetMountedVolumes (VolumePath (StringConverter::ToWide (record->VolumePath))))
                    MountingCore.DismountVolume (mountedVolume, true, false);
            }
            catch (const std::exception&)
            {
                // Forced away below.
            }
        }
    }

    void MountedVolumeCleanup::ForceCleanup () const
    {
        // Servers first: I/O to a dead server fails at once instead of
        // waiting. One volume file may have several servers (mounted
        // straight through the FUSE service): each is killed in turn.
        for (const MountRecord& record : Records)
        {
            VolumeProcesses processes = record.Processes;
            // The first round always runs, even for default recorded processes; later rounds run
            // only while a server is still found for the path, up to MaxServersPerVolume. Three
            // servers on one file take three rounds, and the last lookup finds none.
            for (int round = 0; round < MaxServersPerVolume && (processes.Server || round == 0); ++round)
            {
                processes.Server.Kill();
                processes.Watcher.Kill();
                WaitForEnd ({ processes.Server, processes.Watcher });
                processes = VolumeProcesses::Find (record.VolumePath);
            }
        }

        // Then the layers from the top: filesystems on our loop devices
        // (wherever they are mounted), the loop devices, and what is
        // mounted in our directories, newest first. The devices are held
        // meanwhile, so that each stays ours.
        std::vector<std::unique_ptr<HeldLoopDevice>> loopDevices;
        for (const LoopDeviceEntry& loopDevice : ListLoopDevices())
        {
            // IsOwnPath is handed in as the test for the file bound to the device; only devices
            // reported as held are kept, and the others are dropped at the end of the iteration.
            std::unique_ptr<HeldLoopDevice> held (new HeldLoopDevice (loopDevice.Device, [this] (const std::string& boundFile) { return IsOwnPath (boundFile); }));
            if (held->IsHeld())
                loopDevices.push_back (std::move (held));
        }

        // One snapshot of the table, taken before any unmount, serves both unmount passes; an
        // entry that has already gone makes umount fail, and that failure is ignored.
        const std::vector<MountEntry> mountTable = ReadMountTable();
        for (auto entry = mountTable.rbegin(); entry != mountTable.rend(); ++entry)
        {
            for (const std::unique_ptr<HeldLoopDevice>& loopDevice : loopDevices)
            {
                // Devices are compared by path, so a filesystem on one of these devices is
                // unmounted wherever it is mounted, even outside this object's directories.
                if (entry->Device == loopDevice->GetPath())
                    RunIgnoringFailure ("umount", { "-l", "--", entry->MountPoint });
            }
        }

        for (const std::unique_ptr<HeldLoopDevice>& loopDevice : loopDevices)
        {
            try
            {
                loopDevice->Detach();
            }
            catch (const std::exception&)
            {
                // Found again below as a leftover.
            }
        }
        // Clearing releases the holds only after every detach has been tried.
        loopDevices.clear();

        for (auto entry = mountTable.rbegin(); entry != mountTable.rend(); ++entry)
        {
            // Mounts on this object's own paths go next, again newest first, so a mount stacked
            // inside another is removed before the one below it.
            if (IsOwnPath (entry->MountPoint))
                RunIgnoringFailure ("umount", { "-l", "--", entry->MountPoint });
        }

        // The mount directories, if empty, as a dismount would have removed
        // them, and the records of this object's mounts in root's directory.
        for (const std::string& directory : { TempDirectory, MountDirectory })
        {
            // rmdir fails on a non-empty directory, which then stays for FindLeftovers to list.
            for (const std::string& entry : ListDirectory (directory))
                rmdir (entry.c_str());
        }

        for (const DirectoryPath& auxMountPoint : Varnholde::MountRecord::FindAll())
        {
            if (!IsOwnPath (auxMountPoint))
                continue;
            try
            {
                // A null result from Open is skipped.
                if (const std::unique_ptr<Varnholde::MountRecord> record = Varnholde::MountRecord::Open (auxMountPoint))
                    record->Remove();
            }
            catch (const std::exception&)
            {
                // Found again as a leftover.
            }
        }
    }

    bool MountedVolumeCleanup::IsOwnPath (const std::string& path) const
    {
        // The trailing slash keeps the root itself and its siblings out: with root "/tmp/a",
        // "/tmp/a/mnt/x" matches, but "/tmp/ab/x" and "/tmp/a" do not.
        return path.compare (0, RootPath.size() + 1, RootPath + "/") == 0;
    }
}
