#include "core/system/RequesterIdentity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/CoreExceptions.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        // The process's filesystem identity is the user's while the object
        // lives: its access checks are the user's, root's capabilities for
        // files are dropped with them. Root's own comes back at the end.
        class FilesystemIdentitySwitch
        {
        public:
            FilesystemIdentitySwitch (uid_t userId, gid_t groupId, const std::vector<gid_t>& groups)
            {
                const int groupCount = getgroups (0, nullptr);
                if (groupCount < 0)
                    throw SystemException (SRC_POS);
                SavedGroups.resize (static_cast<size_t> (groupCount));
                if (getgroups (groupCount, SavedGroups.data()) != groupCount)
                    throw SystemException (SRC_POS);

                if (setgroups (groups.size(), groups.data()) == -1)
                    throw SystemException (SRC_POS);
                SavedGroupId = static_cast<gid_t> (setfsgid (groupId));
                SavedUserId = static_cast<uid_t> (setfsuid (userId));

                // setfsuid tells no failure but by the id that stays.
                if (static_cast<uid_t> (setfsuid (static_cast<uid_t> (-1))) != userId
                    || static_cast<gid_t> (setfsgid (static_cast<gid_t> (-1))) != groupId)
                {
                    Restore();
                    throw SystemException (SRC_POS, EPERM);
                }
            }
            FilesystemIdentitySwitch (const FilesystemIdentitySwitch&) = delete;
            FilesystemIdentitySwitch& operator= (const FilesystemIdentitySwitch&) = delete;
            ~FilesystemIdentitySwitch () { Restore(); }

        private:
            void Restore ()
            {
                setfsuid (SavedUserId);
                setfsgid (SavedGroupId);
                // Without its groups back the service would act with the
                // user's; it must not go on at all then.
                if (setgroups (SavedGroups.size(), SavedGroups.data()) == -1)
                    _exit (1);
            }

            std::vector<gid_t> SavedGroups;
            uid_t SavedUserId;
            gid_t SavedGroupId;
        };
    }

    RequesterIdentity::RequesterIdentity (uid_t userId, gid_t groupId) : UserId (userId), GroupId (groupId)
    {
        Groups.push_back (groupId);

        struct passwd entry;
        struct passwd* found = nullptr;
        std::vector<char> text (16384);
        if (getpwuid_r (userId, &entry, text.data(), text.size(), &found) != 0 || !found)
            return;

        int count = 64;
        std::vector<gid_t> groups (static_cast<size_t> (count));
        if (getgrouplist (found->pw_name, groupId, groups.data(), &count) == -1)
        {
            groups.resize (static_cast<size_t> (count));
            if (getgrouplist (found->pw_name, groupId, groups.data(), &count) == -1)
                return;
        }
        groups.resize (static_cast<size_t> (count));
        Groups = groups;
    }

    SharedPtr<File> RequesterIdentity::OpenHost (const FilePath& path, bool readWrite, bool preserveTimestamps) const
    {
        SharedPtr<File> file (new File);
        try
        {
            FilesystemIdentitySwitch identity (UserId, GroupId, Groups);
            file->Open (path, readWrite ? File::FileOpenMode::ExistingReadWrite : File::FileOpenMode::ExistingReadOnly,
                File::FileShareMode::ShareReadWrite, File::FileOpenFlags::FileOrBlockDevice);
        }
        catch (const SystemException&)
        {
            throw HostAccessDenied (SRC_POS, path);
        }

        // Root sets back the times only of a host the user owns: those of
        // any other the user could not set itself.
        if (preserveTimestamps)
            file->SaveTimestamps (UserId);

        return file;
    }

    SharedPtr<File> RequesterIdentity::OpenBlockDevice (const DevicePath& path) const
    {
        SharedPtr<File> device = OpenHost (path, false);
        struct stat status;
        if (fstat (device->GetDescriptor(), &status) == -1 || !S_ISBLK (status.st_mode))
            throw HostAccessDenied (SRC_POS, path);
        return device;
    }
}
