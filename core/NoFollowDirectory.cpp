/*
 * Opens directories and unmounts mount points by walking an absolute path one component at a time
 * from the root. Each step uses O_NOFOLLOW, so no symbolic link anywhere on the path is followed.
 * A NoFollowDirectory keeps the resulting O_PATH descriptor for its lifetime and reads its owner
 * through that descriptor, not through the name. Unmount resolves only the parent this way and
 * names the mount point relative to the parent's open descriptor.
 */
#include "core/NoFollowDirectory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/CoreExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        const int StepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

        std::vector<std::string> GetComponents (const DirectoryPath& path)
        {
            const std::string text = StringConverter::ToSingle (path, true);
            if (text.empty() || text[0] != '/')
                throw MountPointNotPermitted (SRC_POS, path);

            std::vector<std::string> components;
            for (const std::string& component : StringConverter::Split (text, "/"))
            {
                // A ".." component is refused outright, never resolved. Empty components from
                // repeated slashes and "." are dropped, so "//a/./b" becomes a, b.
                if (component == "..")
                    throw MountPointNotPermitted (SRC_POS, path);
                if (!component.empty() && component != ".")
                    components.push_back (component);
            }
            return components;
        }

        // The directory the components lead to from the root, opened; every
        // step refuses a link.
        int OpenComponents (const DirectoryPath& path, const std::vector<std::string>& components, size_t count)
        {
            int directory = open ("/", StepFlags);
            if (directory == -1)
                throw SystemException (SRC_POS, std::string ("/"));

            // With a count of zero, the root's own descriptor is returned.
            for (size_t i = 0; i < count; ++i)
            {
                const int next = openat (directory, components[i].c_str(), StepFlags);
                // Each descriptor is closed as soon as the next open has been tried, so at most
                // two are open at once and a failure leaks none.
                close (directory);
                // O_DIRECTORY with O_NOFOLLOW makes openat fail on a link or a non-directory, and
                // that failure is reported as a refused mount point.
                if (next == -1)
                    throw MountPointNotPermitted (SRC_POS, path);
                directory = next;
            }
            return directory;
        }
    }

    NoFollowDirectory::NoFollowDirectory (const DirectoryPath& path) : Path (path), Descriptor (-1)
    {
        const std::vector<std::string> components = GetComponents (path);
        Descriptor = OpenComponents (path, components, components.size());
    }

    NoFollowDirectory::~NoFollowDirectory ()
    {
        // The descriptor is valid here, because the constructor throws before finishing when any
        // step fails.
        close (Descriptor);
    }

    uid_t NoFollowDirectory::GetOwner () const
    {
        struct stat status;
        if (fstat (Descriptor, &status) == -1)
            throw SystemException (SRC_POS, Path);
        return status.st_uid;
    }

    std::string NoFollowDirectory::GetDescriptorPath () const
    {
        // The path resolves to the directory only while this object keeps its descriptor open.
        return "/proc/" + std::to_string (getpid()) + "/fd/" + std::to_string (Descriptor);
    }

    void NoFollowDirectory::Unmount (const DirectoryPath& mountPoint, bool lazyWhenBusy)
    {
        const std::vector<std::string> components = GetComponents (mountPoint);
        // The root itself cannot be unmounted this way: with no components, there is no parent to
        // hold.
        if (components.empty())
            throw MountPointNotPermitted (SRC_POS, mountPoint);

        // The parent held open, the mount point looked up in it; the open
        // parent keeps no hold on the filesystem mounted below it.
        const int parent = OpenComponents (mountPoint, components, components.size() - 1);
        struct stat status;
        // The last component is examined without following it and must itself be a directory, not
        // a link.
        if (fstatat (parent, components.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) == -1 || !S_ISDIR (status.st_mode))
        {
            close (parent);
            throw MountPointNotPermitted (SRC_POS, mountPoint);
        }

        // The /proc/self/fd path makes umount2 start from the held parent, and UMOUNT_NOFOLLOW
        // refuses a last component that is a link.
        const std::string target = "/proc/self/fd/" + std::to_string (parent) + "/" + components.back();
        int result = umount2 (target.c_str(), UMOUNT_NOFOLLOW);
        // A lazy detach is tried only on EBUSY and only when the caller asked for it.
        if (result == -1 && errno == EBUSY && lazyWhenBusy)
            result = umount2 (target.c_str(), UMOUNT_NOFOLLOW | MNT_DETACH);
        // errno is saved before close can change it and is restored for SystemException.
        const int error = errno;
        close (parent);
        if (result == -1)
        {
            errno = error;
            throw SystemException (SRC_POS, mountPoint);
        }
    }
}
