#ifndef VARNHOLDE_CORE_SYSTEM_REQUESTERIDENTITY_H
#define VARNHOLDE_CORE_SYSTEM_REQUESTERIDENTITY_H

#include <sys/types.h>

#include <vector>

#include "platform/File.h"
#include "platform/SharedPtr.h"

namespace Varnholde
{
    // The user who is not root on whose behalf the elevated service acts:
    // the ids sudo names and the user's groups from the user database. What
    // the user could open itself is learnt by opening it with the process's
    // filesystem identity switched to the user's; the open file is then the
    // one used, never the name a second time.
    class RequesterIdentity
    {
    public:
        RequesterIdentity (uid_t userId, gid_t groupId);

        uid_t GetUserId () const { return UserId; }
        gid_t GetGroupId () const { return GroupId; }

        // A regular file or a block device opened as the user would open it,
        // for reading and, when asked, writing; HostAccessDenied naming the
        // path when the user cannot open it, whatever the reason, so that the
        // refusal tells nothing of what the user may not see; what the user
        // can open and is neither is NotFileOrBlockDevice, at once. Its
        // times are preserved only where the user owns it.
        SharedPtr<File> OpenHost (const FilePath& path, bool readWrite, bool preserveTimestamps = false) const;
        // The same for reading, of a block device only.
        SharedPtr<File> OpenBlockDevice (const DevicePath& path) const;

    protected:
        const uid_t UserId;
        const gid_t GroupId;
        std::vector<gid_t> Groups;
    };
}

#endif
