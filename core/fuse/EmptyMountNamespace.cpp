#include "core/fuse/EmptyMountNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "core/fuse/FuseServer.h"
#include "platform/SystemException.h"
#include "platform/SystemLog.h"

namespace Varnholde
{
    void EmptyMountNamespace::Enter ()
    {
        // The log is then out of reach by its name.
        SystemLog::KeepConnection();

        const int startNamespace = open ("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (startNamespace == -1)
            return;

        if (unshare (CLONE_NEWNS) == 0)
        {
            // Private first: detached while still shared, the mounts would
            // go from the namespace they are shared with too.
            if (mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || umount2 ("/", MNT_DETACH) != 0)
                setns (startNamespace, CLONE_NEWNS);
        }
        close (startNamespace);

        if (chdir ("/") == -1)
            FuseServer::LogException (SystemException (SRC_POS));
    }
}
