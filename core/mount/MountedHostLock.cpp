#include "core/mount/MountedHostLock.h"

#include <cerrno>
#include <sys/file.h>

#include "platform/File.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    void LockMountedHost (const Volume& volume, const MountOptions& options)
    {
        // A host opened by root holds its lock already; one opened as the
        // user, or past another's lock, takes it now. A filesystem that
        // cannot lock leaves the host as it is.
        const int operation = options.Protection == VolumeProtection::ReadOnly ? LOCK_SH : LOCK_EX;
        if (flock (volume.GetFile()->GetDescriptor(), operation | LOCK_NB) == -1 && errno == EWOULDBLOCK && !options.SharedAccessAllowed)
            throw VolumeHostInUse (SRC_POS);
    }
}
