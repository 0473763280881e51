/*
 * Snapshots the process's open descriptors from the entry names in /proc/self/fd, and resolves one
 * descriptor's target by reading its symlink there.
 */
#include "tests/support/OpenDescriptors.h"

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <stdexcept>

namespace Varnholde
{
    std::set<int> GetOpenDescriptors ()
    {
        DIR* directory = opendir ("/proc/self/fd");
        if (!directory)
            throw std::runtime_error ("cannot list /proc/self/fd");

        std::set<int> descriptors;
        while (struct dirent* entry = readdir (directory))
        {
            // Skips "." and ".."; every other entry name is a descriptor number.
            if (entry->d_name[0] != '.')
                descriptors.insert (std::atoi (entry->d_name));
        }

        // The listing's own descriptor shows up in it while open, so it is dropped before
        // returning.
        descriptors.erase (dirfd (directory));
        closedir (directory);
        return descriptors;
    }

    std::string GetDescriptorTarget (int descriptor)
    {
        return std::filesystem::read_symlink ("/proc/self/fd/" + std::to_string (descriptor)).string();
    }
}
