/*
 * Reads kernel mount tables from /proc as whitespace-separated fields and answers questions about
 * them: the calling process's whole table, whether a directory is a mount point for this process
 * or for another one, and the options of the filesystem mounted on it. Each question reads the
 * table afresh, so the answer reflects the mounts at the moment of the call.
 */
#include "tests/support/MountTable.h"

#include <fstream>

namespace Varnholde
{
    namespace
    {
        std::vector<MountTableEntry> ReadMountTable (const std::string& tablePath)
        {
            std::vector<MountTableEntry> entries;
            std::ifstream table (tablePath);
            MountTableEntry entry;
            std::string rest;
            // Takes the first four fields of each line and reads the rest (dump and pass) only to
            // skip it. A line that does not parse ends the table. The fields keep the kernel's
            // octal escapes, so a space in a path reads as \040.
            while (table >> entry.Device >> entry.MountPoint >> entry.Type >> entry.Options && std::getline (table, rest))
                entries.push_back (entry);
            return entries;
        }

        // False when nothing is mounted on the directory.
        bool FindMount (const std::string& tablePath, const std::string& directory, std::string& options)
        {
            // The first entry for the directory wins. The directory must match the table's text
            // exactly: no trailing slash, no resolved link.
            for (const MountTableEntry& entry : ReadMountTable (tablePath))
            {
                if (entry.MountPoint == directory)
                {
                    options = entry.Options;
                    return true;
                }
            }
            options.clear();
            return false;
        }
    }

    std::vector<MountTableEntry> ReadMountTable ()
    {
        return ReadMountTable ("/proc/self/mounts");
    }

    bool IsMountPoint (const std::string& directory)
    {
        std::string options;
        return FindMount ("/proc/mounts", directory, options);
    }

    bool IsMountPointOf (pid_t process, const std::string& directory)
    {
        std::string options;
        // This table shows the mounts as that process sees them, in its own mount namespace.
        return FindMount ("/proc/" + std::to_string (process) + "/mounts", directory, options);
    }

    std::string MountOptionsOf (const std::string& directory)
    {
        std::string options;
        FindMount ("/proc/mounts", directory, options);
        return options;
    }
}
