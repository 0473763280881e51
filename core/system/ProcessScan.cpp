/*
 * Finds processes by walking /proc: ListProcesses gives the numeric entries, and the scans stat
 * each process's working directory, root, open descriptors and mapped files, or read its
 * executable, status, command line, environment and mount namespace. Statuses come from statx with
 * AT_STATX_DONT_SYNC, so a FUSE or network server that does not answer cannot stall a scan. A
 * process that has gone, or cannot be read, is left out or gives no result instead of an error.
 */
#include "core/system/ProcessScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

namespace Varnholde
{
    namespace
    {
        struct DirectoryCloser
        {
            void operator() (DIR* directory) const { closedir (directory); }
        };
        typedef std::unique_ptr<DIR, DirectoryCloser> DirectoryHandle;

        DirectoryHandle OpenDirectory (const std::string& path)
        {
            return DirectoryHandle (opendir (path.c_str()));
        }

        std::vector<pid_t> ListProcesses ()
        {
            std::vector<pid_t> processes;
            const DirectoryHandle proc = OpenDirectory ("/proc");
            // An unreadable /proc gives an empty list, and so empty results in every scan.
            if (!proc)
                return processes;

            while (const dirent* entry = readdir (proc.get()))
            {
                const std::string name = entry->d_name;
                // Only names made of digits alone are processes, so entries such as "self" are
                // skipped; stol cannot fail on such a name.
                if (!name.empty() && name.find_first_not_of ("0123456789") == std::string::npos)
                    processes.push_back (static_cast<pid_t> (std::stol (name)));
            }
            return processes;
        }

        // From the attributes the kernel has at hand: a file on a FUSE or
        // network filesystem is not asked, so a server that does not answer
        // cannot hold up the scan.
        bool GetStatus (const std::string& path, struct statx& status)
        {
            return statx (AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &status) == 0;
        }

        dev_t DeviceOf (const struct statx& status)
        {
            return makedev (status.stx_dev_major, status.stx_dev_minor);
        }

        // Whether anything the process holds open, or works or lives in, matches.
        bool ProcessHolds (pid_t process, const std::function<bool (const struct statx&)>& matches)
        {
            const std::string processDirectory = "/proc/" + std::to_string (process);
            struct statx status;
            // The links are followed, so the status is that of the directory they point to.
            for (const char* place : { "/cwd", "/root" })
            {
                if (GetStatus (processDirectory + place, status) && matches (status))
                    return true;
            }

            // What it has open, and what it has mapped: a mapping holds its
            // file after the descriptor it was made through has gone.
            for (const char* list : { "/fd/", "/map_files/" })
            {
                const DirectoryHandle entries = OpenDirectory (processDirectory + list);
                // A list this process may not read, such as another user's descriptors, is skipped
                // and that part of the process goes unseen.
                if (!entries)
                    continue;

                while (const dirent* entry = readdir (entries.get()))
                {
                    // "." and ".." are skipped; every other entry is a link that statx follows to
                    // the open or mapped file.
                    if (entry->d_name[0] != '.' && GetStatus (processDirectory + list + entry->d_name, status) && matches (status))
                        return true;
                }
            }
            return false;
        }

        ProcessScan::ProcessSet GetHolders (const std::function<bool (const struct statx&)>& matches)
        {
            ProcessScan::ProcessSet holders;
            // A process that exits between the listing and its check fails its statx calls and is
            // not counted.
            for (pid_t process : ListProcesses())
            {
                if (ProcessHolds (process, matches))
                    holders.insert (process);
            }
            return holders;
        }
    }

    std::string ProcessScan::Describe (const ProcessSet& processes)
    {
        std::string description;
        for (pid_t process : processes)
        {
            std::string name;
            // The first line of comm is the short program name. It is empty when the process has
            // gone, and then only the number is written, as in "1234 (bash), 99".
            std::getline (std::ifstream ("/proc/" + std::to_string (process) + "/comm"), name);

            if (!description.empty())
                description += ", ";
            description += std::to_string (process);
            if (!name.empty())
                description += " (" + name + ")";
        }
        return description;
    }

    ProcessScan::ProcessSet ProcessScan::GetHoldersOfDevice (dev_t device)
    {
        return GetHolders ([device] (const struct statx& status)
        {
            // A process matches by holding the block device node itself, or any file that lives on
            // the device: an open /dev node of it, or a file on its mount.
            const bool isDeviceNode = S_ISBLK (status.stx_mode) && makedev (status.stx_rdev_major, status.stx_rdev_minor) == device;
            return isDeviceNode || DeviceOf (status) == device;
        });
    }

    ProcessScan::ProcessSet ProcessScan::GetHoldersOfFile (dev_t device, ino_t inode)
    {
        return GetHolders ([device, inode] (const struct statx& status)
        {
            // Both the device and the inode must match, since inode numbers repeat across
            // filesystems.
            return DeviceOf (status) == device && status.stx_ino == inode;
        });
    }

    ProcessScan::ProcessSet ProcessScan::GetOwnProgramProcesses ()
    {
        // This process is always included, even when its own executable cannot be stat'ed.
        ProcessSet own { getpid() };
        struct stat program;
        if (stat ("/proc/self/exe", &program) != 0)
            return own;

        for (pid_t process : ListProcesses())
        {
            struct stat executable;
            // The same device and inode means the same executable file; a process running a copy
            // of the program from elsewhere is not counted.
            if (stat (("/proc/" + std::to_string (process) + "/exe").c_str(), &executable) == 0 && executable.st_dev == program.st_dev
                && executable.st_ino == program.st_ino)
            {
                own.insert (process);
            }
        }
        return own;
    }

    std::optional<ProcessScan::ProcessStart> ProcessScan::GetStart (pid_t process)
    {
        const std::string processDirectory = "/proc/" + std::to_string (process);
        ProcessStart start;

        // "Uid:" then the real, effective, saved and filesystem ids.
        std::ifstream status (processDirectory + "/status");
        std::string line;
        // rfind at position 0 is a prefix test, so the loop stops at the first line beginning with
        // "Uid:".
        while (std::getline (status, line) && line.rfind ("Uid:", 0) != 0)
            ;
        // The first number after "Uid:" is the real user id; min keeps substr in range for a
        // shorter line. A status file that cannot be read leaves nothing to parse, and the result
        // is nullopt.
        std::istringstream ids (line.substr (std::min<size_t> (line.size(), 4)));
        if (!(ids >> start.RealUserId))
            return std::nullopt;

        // Both files hold NUL-separated items. A file that opens but is empty gives an empty list,
        // while one that cannot be opened, such as another user's environ without permission,
        // gives nullopt.
        for (const auto& list : { std::make_pair ("/cmdline", &start.Arguments), std::make_pair ("/environ", &start.Environment) })
        {
            std::ifstream file (processDirectory + list.first);
            if (!file)
                return std::nullopt;
            for (std::string item; std::getline (file, item, '\0');)
                list.second->push_back (item);
        }
        return start;
    }

    std::map<ino_t, ProcessScan::ProcessSet> ProcessScan::GetOtherMountNamespaces ()
    {
        std::map<ino_t, ProcessSet> namespaces;
        struct statx own;
        // Without this process's own namespace there is nothing to compare against, so the map is
        // empty.
        if (!GetStatus ("/proc/self/ns/mnt", own))
            return namespaces;

        for (pid_t process : ListProcesses())
        {
            struct statx mountNamespace;
            // A mount namespace is known by the inode of its ns/mnt link. Processes sharing one
            // are grouped under that inode, and those in this process's namespace are left out.
            if (GetStatus ("/proc/" + std::to_string (process) + "/ns/mnt", mountNamespace) && mountNamespace.stx_ino != own.stx_ino)
                namespaces[mountNamespace.stx_ino].insert (process);
        }
        return namespaces;
    }
}
