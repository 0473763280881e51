#ifndef VARNHOLDE_TESTS_CORE_SYSTEM_OPENCORELINUX_H
#define VARNHOLDE_TESTS_CORE_SYSTEM_OPENCORELINUX_H

#include "core/CoreLinux.h"

namespace Varnholde
{
    // The Linux core with the operations that only the mount flow calls
    // open to tests.
    class OpenCoreLinux : public CoreLinux
    {
    public:
        using CoreLinux::AttachFileToLoopDevice;
        using CoreLinux::FindLoopDevices;
        using CoreLinux::GetMountedFilesystems;
        using CoreLinux::MountFilesystem;
    };
}

#endif
