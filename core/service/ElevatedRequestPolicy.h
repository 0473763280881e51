#ifndef VARNHOLDE_CORE_SERVICE_ELEVATEDREQUESTPOLICY_H
#define VARNHOLDE_CORE_SERVICE_ELEVATEDREQUESTPOLICY_H

#include <sys/types.h>

#include "core/CoreUnix.h"
#include "core/service/CoreServiceRequest.h"

namespace Varnholde
{
    // What the elevated core service lets a user who is not root do. With
    // a sudoers rule for the program's core service alone, these checks are
    // the one door to root, so the service is closed by default: each request
    // class that the program's commands send for such a user names its check
    // in its row of CoreServiceRequestTable; any other class is
    // RequestNotPermitted. The checks:
    //  - a volume to dismount, or to make a filesystem on, is one the system
    //    lists (live, or left by a server that is gone) whose mount record
    //    root wrote for this user when it mounted it, never the record the
    //    request carries;
    //  - no owner of anything changes: a user is never given a node;
    //  - a mount's every field as the table of fields says
    //    (MountOptionsField): refused unless at its default (keyfiles, which
    //    the user's process applies), checked here (an allowed filesystem
    //    type, options from the allow-list, a mount directory of the user's
    //    own or a default mount point still to be made), or left to the
    //    core, which acts on it as the user.
    // The core, told who the user is, repeats at the moment of acting what
    // a race could undo here: it opens hosts and devices as the user,
    // mounts on the directory it opened without following links, and
    // probes the type of an unnamed filesystem. A refused request changes
    // nothing and is answered with one of the core's refusals.
    class ElevatedRequestPolicy
    {
    public:
        ElevatedRequestPolicy (const CoreUnix& core, uid_t requester, gid_t requesterGroup)
            : ServiceCore (core), Requester (requester), RequesterGroup (requesterGroup) { }

        // The check in the request's row of CoreServiceRequestTable.
        void Apply (CoreServiceRequest& request) const;

        // The checks the table's rows name.
        void ApplyToCreateFilesystem (CoreServiceRequest& request) const;
        void ApplyToDismountVolume (CoreServiceRequest& request) const;
        void ApplyToMountVolume (CoreServiceRequest& request) const;
        void PermitAsSent (CoreServiceRequest& request) const;

    protected:
        bool IsOwnVolume (const VolumeInfo& mountedVolume) const;
        SharedPtr<VolumeInfo> GetOwnMountedVolume (const SharedPtr<VolumeInfo>& claimed) const;

        const CoreUnix& ServiceCore;
        const uid_t Requester;
        const gid_t RequesterGroup;
    };
}

#endif
