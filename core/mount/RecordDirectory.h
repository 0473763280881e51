#ifndef VARNHOLDE_CORE_MOUNT_RECORDDIRECTORY_H
#define VARNHOLDE_CORE_MOUNT_RECORDDIRECTORY_H

#include <list>
#include <memory>
#include <string>

#include "core/system/RootOwnedDirectory.h"

namespace Varnholde
{
    // Where root keeps the records of every mount (MountRecord) and the lock
    // under which a new mount takes its slot and its host: a directory of
    // root's alone at a fixed place, never one that the environment names,
    // made by root when it is missing. Every directory on its way is root's
    // and writable by nobody else, none a link, so no other user can place,
    // replace or open for locking anything in it. Others may list its names
    // and pass through it, which tells them no more than the mount table does.
    class RecordDirectory
    {
    public:
        static const char* const Path;

        // The directory, opened and checked, made first when it is missing
        // and the caller is root. TemporaryDirectoryFailure naming it when it
        // is not root's alone, or cannot be made.
        static std::unique_ptr<RootOwnedDirectory> Open ();
        // The names of the records in it, without opening any: empty when
        // it cannot be listed, or does not exist.
        static std::list<std::string> ListRecordNames ();

    private:
        RecordDirectory () = delete;
    };
}

#endif
