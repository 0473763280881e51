#ifndef VARNHOLDE_VOLUME_FILESYSTEMPROBE_H
#define VARNHOLDE_VOLUME_FILESYSTEMPROBE_H

#include "platform/Buffer.h"

namespace Varnholde
{
    // Whether the first bytes of a decrypted data area carry the signature
    // of a filesystem libblkid knows. Under a wrong key the bytes are noise,
    // in which no signature shows.
    class FilesystemProbe
    {
    public:
        // Bytes that hold the superblock of every common filesystem.
        static constexpr size_t ProbedSize = 1024 * 1024;

        static bool HoldsFilesystem (const ConstBufferPtr& startOfDataArea);
    };
}

#endif
