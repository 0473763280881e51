#ifndef VARNHOLDE_CORE_OPTIONS_MOUNTOPTIONSFIELD_H
#define VARNHOLDE_CORE_OPTIONS_MOUNTOPTIONSFIELD_H

#include <sys/types.h>

#include <functional>
#include <vector>

#include "platform/FilesystemPath.h"
#include "platform/Serializer.h"
#include "platform/SharedPtr.h"
#include "platform/Stream.h"

namespace Varnholde
{
    class MountOptions;

    // What a user who is not root may ask of the elevated service through
    // one field of a mount request.
    struct MountOptionsUserAccess
    {
        enum Enum
        {
            // Refused unless the field holds its default.
            Refused,
            // Checked by the field's own check before anything is built,
            // which may also bring the value to its checked form.
            Checked,
            // The core, told who the user is, enforces it where it acts (a
            // host opened with the user's rights, a slot that must be free).
            CheckedByCore,
            // Nothing the service does with it gives the user more than the
            // user could do itself (the passwords, switches no one acts on).
            Free
        };
    };

    // The user for whom the elevated service checks a mount request.
    struct MountOptionsRequester
    {
        // Whether a directory is one of the slots' own, which the core makes for the user.
        std::function<bool (const DirectoryPath&)> IsDefaultMountPoint;
        uid_t UserId;
        gid_t GroupId;
    };

    // One field of MountOptions: its name on the wire, how it is copied,
    // written, read and compared with its default, and what a user who is
    // not root may set in it. The table (GetTable) lists every field in the
    // order of the wire; MountOptions copies and serialises through it and
    // the elevated service's policy checks every entry of it, so that a
    // field is refused for users until its entry says otherwise.
    struct MountOptionsField
    {
        // The key on the wire; a pointer's presence flag is the name and "Null".
        const char* Name;
        MountOptionsUserAccess::Enum UserAccess;
        void (*Copy) (MountOptions& target, const MountOptions& source);
        void (*Serialize) (const MountOptionsField& field, const MountOptions& options, SharedPtr<Stream> stream, Serializer& serializer);
        void (*Deserialize) (const MountOptionsField& field, MountOptions& options, SharedPtr<Stream> stream, Serializer& serializer);
        bool (*IsDefault) (const MountOptions& options);
        // Checked fields only: the check's own refusal, or the value in its checked form.
        void (*CheckForUser) (MountOptions& options, const MountOptionsRequester& requester);

        static const std::vector<MountOptionsField>& GetTable ();

    private:
        // The request may come from a less privileged process: only the
        // protections there are reach the mount flow, anything else is
        // ParameterIncorrect.
        static void DeserializeProtection (const MountOptionsField& field, MountOptions& options, SharedPtr<Stream> stream, Serializer& serializer);
    };
}

#endif
