#ifndef VARNHOLDE_CORE_SYSTEM_FILESYSTEMTYPEPROBE_H
#define VARNHOLDE_CORE_SYSTEM_FILESYSTEMTYPEPROBE_H

#include <string>

namespace Varnholde
{
    // The type of the filesystem on a device as libblkid finds it from the
    // device's own contents ("ext4", "vfat", "exfat", "ntfs"); empty when it
    // finds none, or not one alone.
    class FilesystemTypeProbe
    {
    public:
        static std::string Probe (const std::string& devicePath);

    private:
        FilesystemTypeProbe () = delete;
    };
}

#endif
