#ifndef VARNHOLDE_TESTS_SUPPORT_MOUNTTABLE_H
#define VARNHOLDE_TESTS_SUPPORT_MOUNTTABLE_H

#include <sys/types.h>

#include <string>

namespace Varnholde
{
    // What the kernel's mount table says of one directory, for tests that
    // check a mount as the system sees it rather than as the program reports it.
    bool IsMountPoint (const std::string& directory);
    // The same as the process sees it, in its mount namespace.
    bool IsMountPointOf (pid_t process, const std::string& directory);
    // The options of the filesystem mounted on the directory; empty when none is.
    std::string MountOptionsOf (const std::string& directory);
}

#endif
