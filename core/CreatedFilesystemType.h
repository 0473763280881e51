#ifndef VARNHOLDE_CORE_CREATEDFILESYSTEMTYPE_H
#define VARNHOLDE_CORE_CREATEDFILESYSTEMTYPE_H

namespace Varnholde
{
    // The filesystem a new volume is to carry. The volume creator lays down
    // FAT itself; the user interface makes the ext filesystems afterwards on
    // the mounted volume. 3 has no meaning; 7 and 8 are kept for two formats
    // this program never offers.
    struct CreatedFilesystemType
    {
        enum Enum
        {
            Unknown = 0,
            None = 1,
            FAT = 2,
            Ext2 = 4,
            Ext3 = 5,
            Ext4 = 6
        };
    };
}

#endif
