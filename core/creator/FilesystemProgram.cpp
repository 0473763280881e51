/*
 * Maps each ext filesystem type to the name of the mkfs program that makes it; any other type
 * throws ParameterIncorrect.
 */
#include "core/creator/FilesystemProgram.h"

#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    std::string GetFilesystemProgram (CreatedFilesystemType::Enum filesystem)
    {
        switch (filesystem)
        {
        case CreatedFilesystemType::Ext2:    return "mkfs.ext2";
        case CreatedFilesystemType::Ext3:    return "mkfs.ext3";
        case CreatedFilesystemType::Ext4:    return "mkfs.ext4";
        default:
            throw ParameterIncorrect (SRC_POS);
        }
    }
}
