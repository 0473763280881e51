/*
 * Opens root's record directory, making it first when the caller is root, and lists the record
 * names it holds without opening any record. Open turns either a refused directory check or a
 * system error into TemporaryDirectoryFailure naming the directory.
 */
#include "core/mount/RecordDirectory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/CoreExceptions.h"
#include "core/mount/MountRecord.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        const char* const ParentPath = "/run";
        const char* const Name = "varnholde";
    }

    const char* const RecordDirectory::Path = "/run/varnholde";

    std::unique_ptr<RootOwnedDirectory> RecordDirectory::Open ()
    {
        try
        {
            // Only root makes the directory, with mode 0755; any other caller just opens and
            // checks what is there.
            if (geteuid() == 0)
                RootOwnedDirectory (DirectoryPath (ParentPath), false).CreateDirectory (Name, S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH, 0, 0);
            return std::unique_ptr<RootOwnedDirectory> (new RootOwnedDirectory (DirectoryPath (Path), false));
        }
        catch (const MountPointNotPermitted&)
        {
        }
        catch (const SystemException&)
        {
        }
        // Reached only through one of the two catches above.
        throw TemporaryDirectoryFailure (SRC_POS, DirectoryPath (Path));
    }

    std::list<std::string> RecordDirectory::ListRecordNames ()
    {
        std::list<std::string> names;
        DIR* const directory = opendir (Path);
        if (!directory)
            return names;

        // A readdir error ends the list just as the end of the directory does, and only names
        // IsRecordName accepts are kept.
        while (const dirent* entry = readdir (directory))
        {
            if (MountRecord::IsRecordName (entry->d_name))
                names.push_back (entry->d_name);
        }
        closedir (directory);
        return names;
    }
}
