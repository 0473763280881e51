#ifndef VARNHOLDE_CORE_SYSTEM_KERNELFILESYSTEMS_H
#define VARNHOLDE_CORE_SYSTEM_KERNELFILESYSTEMS_H

#include <string>

namespace Varnholde
{
    // Whether the running kernel can mount a filesystem type: registered
    // now (/proc/filesystems), built in, or a module of this kernel that
    // mount(8) has loaded for it.
    class KernelFilesystems
    {
    public:
        static bool CanMount (const std::string& type);

    private:
        KernelFilesystems () = delete;
    };
}

#endif
