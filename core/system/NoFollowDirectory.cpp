/*
 * Opens a directory by walking down from the root with descriptors that refuse symbolic links,
 * checking each directory on the way. Unmount holds the mount point's parent open and names the
 * mount point through /proc/self/fd, so the path is not resolved again after it was checked.
 * GetComponents refuses relative paths and "..", and OpenComponents does the walk for both the
 * constructor and Unmount.
 */
#include "core/system/NoFollowDirectory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <vector>

#include "core/CoreExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        // O_PATH opens without reading the directory. O_NOFOLLOW together with O_DIRECTORY makes a
        // link fail to open. O_CLOEXEC keeps the descriptors out of programs this process starts.
        const int StepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

        std::vector<std::string> GetComponents (const DirectoryPath& path)
        {
            const std::string text = StringConverter::ToSingle (path, true);
            if (text.empty() || text[0] != '/')
                throw MountPointNotPermitted (SRC_POS, path);

            std::vector<std::string> components;
            for (const std::string& component : StringConverter::Split (text, "/"))
            {
                // ".." is refused rather than resolved, because the walk only goes down. Empty and
                // "." components are dropped, so "/a//./b" walks a, then b.
                if (component == "..")
                    throw MountPointNotPermitted (SRC_POS, path);
                if (!component.empty() && component != ".")
                    components.push_back (component);
            }
            return components;
        }

        bool AcceptAnyStep (const struct stat&, bool)
        {
            return true;
        }

        bool PassesCheck (int directory, NoFollowDirectory::StepCheck check, bool last)
        {
            struct stat status;
            return fstat (directory, &status) == 0 && check (status, last);
        }

        // The directory the components lead to from the root, opened; every
        // step refuses a link, and every directory on the way must pass the check.
        int OpenComponents (const DirectoryPath& path, const std::vector<std::string>& components, size_t count, NoFollowDirectory::StepCheck check)
        {
            int directory = open ("/", StepFlags);
            if (directory == -1)
                throw SystemException (SRC_POS, std::string ("/"));

            // The loop runs count + 1 times, so the root and every directory opened are checked,
            // with the last flagged: for count 2 it checks /, /a and /a/b, and it opens nothing
            // past /a/b.
            for (size_t i = 0; i <= count; ++i)
            {
                if (!PassesCheck (directory, check, i == count))
                {
                    close (directory);
                    throw MountPointNotPermitted (SRC_POS, path);
                }
                if (i == count)
                    break;

                const int next = openat (directory, components[i].c_str(), StepFlags);
                // The previous directory is closed at once, so only one descriptor is held and a
                // failure leaks none.
                close (directory);
                if (next == -1)
                    throw MountPointNotPermitted (SRC_POS, path);
                directory = next;
            }
            return directory;
        }

        // The name in the directory, a last link not followed, from what the
        // kernel has at hand: a FUSE mount whose server is gone cannot be
        // asked, and must still be unmounted.
        bool GetMountPointStatus (int directory, const std::string& name, struct statx& status)
        {
            // AT_NO_AUTOMOUNT keeps the lookup from triggering an automount on the name.
            return statx (directory, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MNT_ID, &status) == 0;
        }

        // Whether the status is of the mount of this id; false when it cannot be told.
        bool IsOfMount (const struct statx& status, int mountId)
        {
            // The mask is tested because the kernel may leave the mount id unfilled; a negative
            // expected id never matches.
            return (status.stx_mask & STATX_MNT_ID) && mountId >= 0 && status.stx_mnt_id == static_cast<uint64_t> (mountId);
        }
    }

    NoFollowDirectory::NoFollowDirectory (const DirectoryPath& path) : NoFollowDirectory (path, AcceptAnyStep)
    {
    }

    NoFollowDirectory::NoFollowDirectory (const DirectoryPath& path, StepCheck check) : Path (path), Descriptor (-1)
    {
        const std::vector<std::string> components = GetComponents (path);
        Descriptor = OpenComponents (path, components, components.size(), check);

        // The walked path is rebuilt from the components, so "/a//./b/" becomes "/a/b" and an
        // empty list becomes "/".
        for (const std::string& component : components)
            WalkedPath += "/" + component;
        if (WalkedPath.empty())
            WalkedPath = "/";
    }

    NoFollowDirectory::~NoFollowDirectory ()
    {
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
        // The process id is used rather than "self": a started program resolving "/proc/self"
        // would reach its own descriptor table, and this descriptor, opened with O_CLOEXEC, is not
        // in that table.
        return "/proc/" + std::to_string (getpid()) + "/fd/" + std::to_string (Descriptor);
    }

    void NoFollowDirectory::Unmount (const DirectoryPath& mountPoint, bool lazyWhenBusy, std::optional<int> expectedMountId)
    {
        const std::vector<std::string> components = GetComponents (mountPoint);
        // A path with no components is the root, which is never unmounted here.
        if (components.empty())
            throw MountPointNotPermitted (SRC_POS, mountPoint);

        // The parent held open, the mount point looked up in it; the open
        // parent keeps no hold on the filesystem mounted below it.
        const int parent = OpenComponents (mountPoint, components, components.size() - 1, AcceptAnyStep);
        const std::string& name = components.back();
        struct statx status;
        // The name must be a directory when looked up without following it, and must carry the
        // expected mount id when one is given; otherwise nothing is unmounted.
        if (!GetMountPointStatus (parent, name, status) || !S_ISDIR (status.stx_mode) || (expectedMountId && !IsOfMount (status, *expectedMountId)))
        {
            close (parent);
            throw MountPointNotPermitted (SRC_POS, mountPoint);
        }

        // The kernel resolves the name from the held parent. UMOUNT_NOFOLLOW keeps it from
        // following the name if it has become a link since the check.
        const std::string target = "/proc/self/fd/" + std::to_string (parent) + "/" + name;
        int result = umount2 (target.c_str(), UMOUNT_NOFOLLOW);
        if (result == -1 && errno == EBUSY && lazyWhenBusy)
            result = umount2 (target.c_str(), UMOUNT_NOFOLLOW | MNT_DETACH);
        // errno is saved before close can change it, and restored before the throw, so it holds
        // the umount2 error.
        const int error = errno;
        close (parent);
        if (result == -1)
        {
            errno = error;
            throw SystemException (SRC_POS, mountPoint);
        }
    }
}
