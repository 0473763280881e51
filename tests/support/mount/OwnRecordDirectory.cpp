/*
 * Mounts a 1 MiB tmpfs over the core's record directory path, creating the path first if it is
 * missing, so the caller's mount namespace sees that directory empty.
 */
#include "tests/support/mount/OwnRecordDirectory.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/mount/RecordDirectory.h"

namespace Varnholde
{
    void UseOwnRecordDirectory ()
    {
        // Where the core would make it itself, as root, on its first mount.
        if (mkdir (RecordDirectory::Path, 0755) != 0 && errno != EEXIST)
            throw std::runtime_error (std::string ("making the record directory: ") + std::strerror (errno));
        // The mount hides the entries already there rather than deleting them; any failure throws
        // with errno's text.
        if (mount ("varnholde-test-records", RecordDirectory::Path, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=1m") != 0)
            throw std::runtime_error (std::string ("an own record directory: ") + std::strerror (errno));
    }
}
