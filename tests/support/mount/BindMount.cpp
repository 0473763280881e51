/*
 * Bind-mounts one directory onto another with mount(2), optionally remounts it read-only, and
 * lazily detaches the target in the destructor.
 */
#include "tests/support/mount/BindMount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace Varnholde
{
    BindMount::BindMount (const std::string& source, const std::string& target, bool readOnly) : Target (target)
    {
        if (mount (source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error ("bind mount of " + source + " on " + target + ": " + std::strerror (errno));

        // Only a remount makes a bind mount read-only.
        if (readOnly && mount (nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        {
            // errno is saved before umount2 can overwrite it; the fresh writable bind is detached
            // here because a throwing constructor runs no destructor.
            const std::string error = std::strerror (errno);
            umount2 (target.c_str(), MNT_DETACH);
            throw std::runtime_error ("read-only remount of " + target + ": " + error);
        }
    }

    BindMount::~BindMount ()
    {
        // A failure is reported, not thrown, since a destructor must not throw.
        if (umount2 (Target.c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "cannot unmount " << Target << ": " << std::strerror (errno);
    }
}
