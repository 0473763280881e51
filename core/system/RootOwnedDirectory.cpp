/*
 * RootOwnedDirectory makes and removes directories by name through descriptor-relative calls
 * (mkdirat, openat, fstatat, unlinkat) on the descriptor its base class holds, so a name is
 * resolved inside this directory alone. The constructor hands the base one of two step checks to
 * apply while walking the path. CreateDirectory returns the new entry's device and inode, which
 * the second RemoveDirectory compares before removing, so a name that now leads elsewhere is left
 * alone.
 */
#include "core/system/RootOwnedDirectory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        bool IsOwnedByRootAlone (const struct stat& status, bool stickyAllowed)
        {
            const bool writableByOthers = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
            // A root-owned directory of mode 0755 passes always; one of mode 01777, as /tmp,
            // passes only when stickyAllowed.
            return S_ISDIR (status.st_mode) && status.st_uid == 0 && (!writableByOthers || (stickyAllowed && (status.st_mode & S_ISVTX)));
        }

        bool IsPrivateStep (const struct stat& status, bool last)
        {
            // Sticky directories are accepted on the way but not as the last step, the directory
            // itself.
            return IsOwnedByRootAlone (status, !last);
        }

        bool IsStickyStep (const struct stat& status, bool)
        {
            return IsOwnedByRootAlone (status, true);
        }

        // One entry of this directory, not a way out of it.
        void CheckName (const std::string& name, const DirectoryPath& entryPath)
        {
            // Rejecting "/", "." and ".." keeps every name a single entry of this directory, never
            // a path out of it.
            if (name.empty() || name == "." || name == ".." || name.find ('/') != std::string::npos)
                throw ParameterIncorrect (SRC_POS, entryPath);
        }
    }

    RootOwnedDirectory::RootOwnedDirectory (const DirectoryPath& path, bool stickyAllowed)
        : NoFollowDirectory (path, stickyAllowed ? IsStickyStep : IsPrivateStep)
    {
    }

    std::optional<RootOwnedDirectory::EntryIdentity> RootOwnedDirectory::CreateDirectory (const std::string& name, mode_t mode, uid_t owner,
        gid_t group) const
    {
        const DirectoryPath entryPath = GetEntryPath (name);
        CheckName (name, entryPath);

        // Made at first for root alone, so nobody else can use it before its owner and mode are
        // set.
        if (mkdirat (Descriptor, name.c_str(), S_IRWXU) == -1)
        {
            if (errno == EEXIST)
                return std::nullopt;
            throw SystemException (SRC_POS, entryPath);
        }

        // The directory just made, and not what its name may lead to by now.
        const int directory = openat (Descriptor, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat status;
        // Each call acts on the open descriptor, not the name, so it is the directory just made
        // that gets the owner and mode.
        if (directory == -1 || fchown (directory, owner, group) == -1 || fchmod (directory, mode) == -1 || fstat (directory, &status) == -1)
        {
            // errno is saved because close and unlinkat may change it before the exception reads
            // it.
            const int error = errno;
            if (directory != -1)
                close (directory);
            unlinkat (Descriptor, name.c_str(), AT_REMOVEDIR);
            errno = error;
            throw SystemException (SRC_POS, entryPath);
        }

        close (directory);
        return EntryIdentity { status.st_dev, status.st_ino };
    }

    DirectoryPath RootOwnedDirectory::GetEntryPath (const std::string& name) const
    {
        // "/" with "x" gives "/x"; "/media" with "x" gives "/media/x".
        return DirectoryPath ((WalkedPath == "/" ? WalkedPath : WalkedPath + "/") + name);
    }

    void RootOwnedDirectory::RemoveDirectory (const std::string& name) const
    {
        const DirectoryPath entryPath = GetEntryPath (name);
        CheckName (name, entryPath);

        if (unlinkat (Descriptor, name.c_str(), AT_REMOVEDIR) == -1)
            throw SystemException (SRC_POS, entryPath);
    }

    bool RootOwnedDirectory::RemoveDirectory (const std::string& name, const EntryIdentity& identity) const
    {
        const DirectoryPath entryPath = GetEntryPath (name);
        CheckName (name, entryPath);

        // Nobody but root renames or makes entries here: the entry looked at
        // is the one removed.
        struct stat status;
        if (fstatat (Descriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == -1)
        {
            if (errno == ENOENT)
                return false;
            throw SystemException (SRC_POS, entryPath);
        }
        // A link, a file or a directory made anew under this name differs in type or in device and
        // inode.
        if (!S_ISDIR (status.st_mode) || status.st_dev != identity.Device || status.st_ino != identity.Inode)
            return false;

        if (unlinkat (Descriptor, name.c_str(), AT_REMOVEDIR) == -1)
            throw SystemException (SRC_POS, entryPath);
        return true;
    }
}
