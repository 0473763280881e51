#include "tests/support/MountTable.h"

#include <fstream>

namespace Varnholde
{
    namespace
    {
        // False when nothing is mounted on the directory.
        bool FindMount (const std::string& directory, std::string& options)
        {
            std::ifstream table ("/proc/mounts");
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
        return FindMount (directory, options);
    }

    std::string MountOptionsOf (const std::string& directory)
    {
        std::string options;
        FindMount (directory, options);
        return options;
    }
}
