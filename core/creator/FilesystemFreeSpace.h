#ifndef VARNHOLDE_CORE_CREATOR_FILESYSTEMFREESPACE_H
#define VARNHOLDE_CORE_CREATOR_FILESYSTEMFREESPACE_H

#include "platform/PlatformBase.h"
#include "volume/Volume.h"

namespace Varnholde
{
    // How many bytes at the end of an open volume's data area its
    // filesystem leaves unused, as the filesystem's own free-space map
    // shows: ext2, ext3 and ext4 by their block bitmaps, FAT by its
    // allocation table. Only reads. Where no such filesystem shows, or its
    // map may be out of date (a journal still to be replayed), nothing is
    // shown free.
    class FilesystemFreeSpace
    {
    public:
        // False when nothing can be shown; else the bytes at the end that
        // no file, directory or filesystem structure uses.
        static bool AtEndOf (Volume& volume, uint64& freeBytes);

        // Bytes of the data area at any offset, decrypted; false past its
        // end or where the host cannot be read.
        static bool ReadData (Volume& volume, uint64 offset, void* data, size_t size);

    protected:
        static bool AtEndOfExt (Volume& volume, uint64& freeBytes);
        static bool AtEndOfFat (Volume& volume, uint64& freeBytes);
    };
}

#endif
