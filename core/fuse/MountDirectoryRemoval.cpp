/*
 * Removes a FUSE mount directory, and then its record, once the server is unmounted. The
 * constructor opens the directory's parent and root's record directory as O_PATH descriptors while
 * the path still leads there. The destructor unlinks the directory by name through the parent,
 * then removes the record through the record directory. A failed open leaves -1, and then nothing
 * is removed.
 */
#include "core/fuse/MountDirectoryRemoval.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "core/mount/MountRecord.h"
#include "core/mount/RecordDirectory.h"

namespace Varnholde
{
    MountDirectoryRemoval::MountDirectoryRemoval (const std::string& mountPoint)
        : Parent (-1), Records (-1), MountPoint (mountPoint), Name (mountPoint.substr (mountPoint.rfind ('/') + 1))
    {
        const size_t lastSlash = mountPoint.rfind ('/');
        // With no slash, or a trailing slash, Parent stays -1; for "/mnt", lastSlash is 0, so "/"
        // is opened.
        if (lastSlash != std::string::npos && !Name.empty())
            Parent = open (lastSlash == 0 ? "/" : mountPoint.substr (0, lastSlash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        try
        {
            Records = open (RecordDirectory::Open()->GetDescriptorPath().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        catch (...)
        {
        }
    }

    MountDirectoryRemoval::~MountDirectoryRemoval ()
    {
        // ENOENT counts as already removed; a directory still busy fails here and keeps its
        // record.
        if (Parent != -1 && Records != -1 && (unlinkat (Parent, Name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT))
        {
            try
            {
                const std::unique_ptr<MountRecord> record = MountRecord::OpenAt (Records, DirectoryPath (MountPoint));
                if (record && !record->MountDirectoryMade)
                    record->Remove();
            }
            catch (...)
            {
            }
        }
        if (Records != -1)
            close (Records);
        if (Parent != -1)
            close (Parent);
    }
}
