#include "core/mount/ForeignMounts.h"

#include <fcntl.h>
#include <libmount/libmount.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/Process.h"

namespace Varnholde
{
    namespace
    {
        // The mount points of the devices in a mount table; false when the
        // table cannot be read (its process has ended).
        bool FindMountPoints (const std::string& mountInfoPath, const std::set<dev_t>& devices, std::vector<std::string>& mountPoints)
        {
            const std::unique_ptr<libmnt_table, decltype (&mnt_unref_table)> table (mnt_new_table_from_file (mountInfoPath.c_str()), &mnt_unref_table);
            if (!table)
                return false;

            const std::unique_ptr<libmnt_iter, decltype (&mnt_free_iter)> iterator (mnt_new_iter (MNT_ITER_FORWARD), &mnt_free_iter);
            if (!iterator)
                return false;

            libmnt_fs* filesystem;
            while (mnt_table_next_fs (table.get(), iterator.get(), &filesystem) == 0)
            {
                const char* const target = mnt_fs_get_target (filesystem);
                if (target && devices.count (mnt_fs_get_devno (filesystem)) != 0)
                    mountPoints.push_back (target);
            }
            return true;
        }

        // Runs in a child of its own, which alone enters the namespace: a
        // process of several threads cannot. Only system calls run after the
        // fork, on what was prepared before it.
        class ForeignDetach : public ProcessExecFunctor
        {
        public:
            ForeignDetach (ino_t namespaceId, const std::vector<std::string>& namespacePaths, std::vector<std::string> mountPoints,
                const std::set<dev_t>& devices)
                : NamespaceId (namespaceId), NamespacePaths (namespacePaths), MountPoints (std::move (mountPoints)), Devices (devices.begin(), devices.end())
            {
                // A mount above another is detached after it.
                std::sort (MountPoints.begin(), MountPoints.end(), [] (const std::string& a, const std::string& b) { return a.size() > b.size(); });
            }

            void operator() (int, char*[]) override
            {
                if (!EnterNamespace())
                    _exit (1);

                int status = 0;
                for (const std::string& mountPoint : MountPoints)
                {
                    if (!DetachMount (mountPoint))
                        status = 1;
                }
                _exit (status);
            }

        private:
            // Through a process that is in it still: an identifier may have
            // gone to another process meanwhile.
            bool EnterNamespace () const
            {
                for (const std::string& path : NamespacePaths)
                {
                    const int descriptor = open (path.c_str(), O_RDONLY | O_CLOEXEC);
                    if (descriptor == -1)
                        continue;

                    struct stat status;
                    const bool entered = fstat (descriptor, &status) == 0 && status.st_ino == NamespaceId && setns (descriptor, CLONE_NEWNS) == 0;
                    close (descriptor);
                    if (entered)
                        return true;
                }
                return false;
            }

            // The directory is opened, checked to be the root of a mount of
            // one of the devices, and detached as the working directory: the
            // names of a namespace that others run are not trusted twice.
            bool DetachMount (const std::string& mountPoint) const
            {
                const int directory = open (mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (directory == -1)
                    return false;

                struct statx status;
                bool detached = false;
                if (statx (directory, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &status) == 0
                    && (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0
                    && std::find (Devices.begin(), Devices.end(), makedev (status.stx_dev_major, status.stx_dev_minor)) != Devices.end()
                    && fchdir (directory) == 0)
                {
                    detached = umount2 (".", MNT_DETACH) == 0;
                }
                close (directory);
                return detached;
            }

            const ino_t NamespaceId;
            const std::vector<std::string> NamespacePaths;
            std::vector<std::string> MountPoints;
            const std::vector<dev_t> Devices;
        };
    }

    ForeignMounts ForeignMounts::Find (const std::set<dev_t>& devices)
    {
        ForeignMounts found;
        found.Devices = devices;
        if (devices.empty())
            return found;

        for (const auto& mountNamespace : ProcessScan::GetOtherMountNamespaces())
        {
            for (pid_t process : mountNamespace.second)
            {
                std::vector<std::string> mountPoints;
                if (!FindMountPoints ("/proc/" + std::to_string (process) + "/mountinfo", devices, mountPoints))
                    continue;

                if (!mountPoints.empty())
                    found.Namespaces.push_back ({ mountNamespace.first, mountNamespace.second, mountPoints });
                break;
            }
        }
        return found;
    }

    ProcessScan::ProcessSet ForeignMounts::GetProcesses () const
    {
        ProcessScan::ProcessSet processes;
        for (const Namespace& mountNamespace : Namespaces)
            processes.insert (mountNamespace.Processes.begin(), mountNamespace.Processes.end());
        return processes;
    }

    void ForeignMounts::Detach () const
    {
        for (const Namespace& mountNamespace : Namespaces)
        {
            std::vector<std::string> namespacePaths;
            for (pid_t process : mountNamespace.Processes)
                namespacePaths.push_back ("/proc/" + std::to_string (process) + "/ns/mnt");

            ForeignDetach detach (mountNamespace.Id, namespacePaths, mountNamespace.MountPoints, Devices);
            try
            {
                Process::Execute ("umount", {}, -1, &detach);
            }
            catch (const std::exception&)
            {
                // What stays is found again by the caller.
            }
        }
    }
}
