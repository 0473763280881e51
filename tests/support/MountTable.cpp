#include "tests/support/MountTable.h"

#include <fstream>

namespace Varnholde
{
    namespace
    {
        // False when nothing is mounted on the directory.
        bool FindMount (const std::string& tablePath, const std::string& directory, std::string& options)
        {
            std::ifstream table (tablePath);
            std::string device, mountPoint, type, rest;
            while (table >> device >> mountPoint >> type >> options && std::getline (table, rest))
            {
                if (mountPoint == directory)
                    return true;
            }
            options.clear();
            return false;
        }
    }

    bool IsMountPoint (const std::string& directory)
    {
        std::string options;
        return FindMount ("/proc/mounts", directory, options);
    }

    bool IsMountPointOf (pid_t process, const std::string& directory)
    {
        std::string options;
        return FindMount ("/proc/" + std::to_string (process) + "/mounts", directory, options);
    }

    std::string MountOptionsOf (const std::string& directory)
    {
        std::string options;
        FindMount ("/proc/mounts", directory, options);
        return options;
    }
}
