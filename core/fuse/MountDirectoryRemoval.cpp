#include "core/fuse/MountDirectoryRemoval.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "core/mount/MountRecord.h"

namespace Varnholde
{
    MountDirectoryRemoval::MountDirectoryRemoval (const std::string& mountPoint)
        : Parent (-1), Name (mountPoint.substr (mountPoint.rfind ('/') + 1))
    {
        const size_t lastSlash = mountPoint.rfind ('/');
        if (lastSlash != std::string::npos && !Name.empty())
            Parent = open (lastSlash == 0 ? "/" : mountPoint.substr (0, lastSlash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }

    MountDirectoryRemoval::~MountDirectoryRemoval ()
    {
        if (Parent == -1)
            return;
        if (unlinkat (Parent, Name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
        {
            try
            {
                const std::unique_ptr<MountRecord> record = MountRecord::OpenAt (Parent, Name, DirectoryPath());
                if (record && !record->MountDirectoryMade)
                    record->Remove();
            }
            catch (...)
            {
            }
        }
        close (Parent);
    }
}
