#include "core/mount/MountedHostLock.h"

#include <cerrno>
#include <sys/file.h>

#include "core/CoreExceptions.h"
#include "platform/File.h"

namespace Varnholde
{
    void LockMountedHost (const Volume& volume, const MountOptions& options)
    {
        if (options.SharedAccessAllowed && options.Protection == VolumeProtection::ReadOnly)
            return;

        // A host opened for writing holds this lock already; one opened
        // read-only, or past another's lock, takes it now. A filesystem that
        // cannot lock leaves the host as it is.
        if (flock (volume.GetFile()->GetDescriptor(), LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK)
            throw VolumeAlreadyMounted (SRC_POS);
    }
}
