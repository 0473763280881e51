/*
 * Unshares the mount namespace, then marks every mount under / private recursively, throwing with
 * errno's text if either step fails.
 */
#include "tests/support/PrivateMountNamespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Varnholde
{
    void EnterPrivateMountNamespace ()
    {
        if (unshare (CLONE_NEWNS) != 0 || mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            throw std::runtime_error (std::string ("private mount namespace: ") + std::strerror (errno));
    }
}
