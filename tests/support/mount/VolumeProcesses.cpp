/*
 * Finds the FUSE server and watcher of a volume by reading /proc: the server is the process
 * holding the resolved volume path open, the watcher the first other process sharing one of the
 * server's pipes. Each found process is recorded with its start time from /proc/<id>/stat, and
 * IsRunning, Kill and Signal compare that time again so a reused id is not acted on. A process can
 * vanish at any point of a scan; each reader then returns empty or false rather than throwing.
 */
#include "tests/support/mount/VolumeProcesses.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

namespace Varnholde
{
    namespace
    {
        std::vector<pid_t> ListProcesses ()
        {
            std::vector<pid_t> processes;
            std::error_code error;
            // An unreadable /proc sets error and leaves the list empty; only all-digit names are
            // process ids.
            for (const auto& entry : std::filesystem::directory_iterator ("/proc", error))
            {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of ("0123456789") == std::string::npos)
                    processes.push_back (static_cast<pid_t> (std::stol (name)));
            }
            return processes;
        }

        // What the process's descriptors refer to; empty for a process gone meanwhile.
        std::vector<std::string> GetDescriptorTargets (pid_t process)
        {
            std::vector<std::string> targets;
            std::error_code error;
            // Reading another process's fd directory fails when access is denied or the process
            // has ended; either way the list is empty.
            for (const auto& entry : std::filesystem::directory_iterator ("/proc/" + std::to_string (process) + "/fd", error))
            {
                std::error_code linkError;
                const std::filesystem::path target = std::filesystem::read_symlink (entry.path(), linkError);
                // A descriptor closed between listing and reading is skipped.
                if (!linkError)
                    targets.push_back (target.string());
            }
            return targets;
        }

        // Fields of /proc/<id>/stat after the command name: state is field 3, start time field 22.
        bool ReadStat (pid_t process, char& state, unsigned long long& startTime)
        {
            std::ifstream statFile ("/proc/" + std::to_string (process) + "/stat");
            std::string stat;
            if (!std::getline (statFile, stat))
                return false;

            // Searched from the end because the command name itself may contain ')' or spaces.
            const size_t commandEnd = stat.rfind (')');
            if (commandEnd == std::string::npos)
                return false;

            std::istringstream fields (stat.substr (commandEnd + 2));
            std::string skipped;
            fields >> state;
            // Fields 4 to 21, 18 tokens, are read and dropped, leaving the start time, field 22,
            // next.
            for (int field = 4; field < 22; ++field)
                fields >> skipped;
            fields >> startTime;
            // False when the line was cut short, so a half-read line never gives a start time.
            return !fields.fail();
        }

        ProcessIdentity Identify (pid_t process)
        {
            ProcessIdentity identity;
            char state;
            // Id stays 0 when stat cannot be read, so the identity of a vanished process tests
            // false.
            if (ReadStat (process, state, identity.StartTime))
                identity.Id = process;
            return identity;
        }
    }

    bool ProcessIdentity::IsRunning () const
    {
        char state;
        unsigned long long startTime;
        // A matching start time shows the id still names the same process; a zombie has ended and
        // does not count.
        return Id != 0 && ReadStat (Id, state, startTime) && startTime == StartTime && state != 'Z';
    }

    void ProcessIdentity::Kill () const
    {
        Signal (SIGKILL);
    }

    void ProcessIdentity::Signal (int signalNumber) const
    {
        if (IsRunning())
            kill (Id, signalNumber);
    }

    VolumeProcesses VolumeProcesses::Find (const std::string& volumePath)
    {
        VolumeProcesses found;
        std::error_code error;
        // Descriptor links show resolved paths, so the volume path is resolved before comparing; a
        // path that does not resolve finds nothing.
        const std::string volumeFile = std::filesystem::canonical (volumePath, error).string();
        if (error)
            return found;

        const std::vector<pid_t> processes = ListProcesses();
        std::set<std::string> serverPipes;
        for (pid_t process : processes)
        {
            // The calling process may hold the volume open itself, as ServedVolume's does, and
            // must not be taken for the server.
            if (process == getpid())
                continue;

            const std::vector<std::string> targets = GetDescriptorTargets (process);
            bool holdsVolume = false;
            for (const std::string& target : targets)
                holdsVolume = holdsVolume || target == volumeFile;

            if (holdsVolume)
            {
                found.Server = Identify (process);
                for (const std::string& target : targets)
                {
                    // Pipe links read as pipe:[inode], so equal strings in two processes mean the
                    // same pipe.
                    if (target.compare (0, 5, "pipe:") == 0)
                        serverPipes.insert (target);
                }
                // The first holder found is taken as the server; later ones are not looked at.
                break;
            }
        }

        if (!found.Server)
            return found;

        for (pid_t process : processes)
        {
            // The server holds its own pipes and is skipped, as is the caller.
            if (process == getpid() || process == found.Server.Id)
                continue;

            for (const std::string& target : GetDescriptorTargets (process))
            {
                if (serverPipes.count (target) != 0)
                {
                    found.Watcher = Identify (process);
                    // The first process sharing any of the server's pipes is taken as the watcher.
                    return found;
                }
            }
        }
        return found;
    }
}
