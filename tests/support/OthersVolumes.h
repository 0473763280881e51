#ifndef VARNHOLDE_TESTS_SUPPORT_OTHERSVOLUMES_H
#define VARNHOLDE_TESTS_SUPPORT_OTHERSVOLUMES_H

#include <string>
#include <vector>

namespace Varnholde
{
    // The mounts of volumes that others mounted (tests running beside, the
    // machine's own users): servers' auxiliary mounts outside the test's
    // own temporary directory, and the filesystems mounted from loop devices
    // bound to those servers' images. A mount namespace that a test makes
    // starts with copies of them, and while it holds those, the owners'
    // plain dismounts find their volumes in use elsewhere.
    std::vector<std::string> ListOthersVolumeMounts (const std::string& ownTempDirectory);

    // Those copies detached in the calling process's mount namespace, which
    // must be one of the test's own: the originals stay as they are.
    void DetachOthersVolumeCopies (const std::string& ownTempDirectory);
    // The same where the test's own volumes are served from under TMPDIR
    // (the mount fixture points it at a directory of the test's own).
    void DetachOthersVolumeCopies ();
}

#endif
