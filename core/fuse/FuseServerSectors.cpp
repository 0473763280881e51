/*
 * Checks that a volume is mounted before each use, throwing NotInitialized otherwise, and passes
 * sector reads, sector writes and the host sync on to it. ReadVolumeBytes adds byte-granular reads
 * on top of sector reads.
 */
#include "core/fuse/FuseServer.h"

#include <algorithm>
#include <cstring>

#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    uint32 FuseServer::GetVolumeSectorSize ()
    {
        if (!MountedVolume)
            throw NotInitialized (SRC_POS);

        return MountedVolume->GetSectorSize();
    }

    uint64 FuseServer::GetVolumeSize ()
    {
        if (!MountedVolume)
            throw NotInitialized (SRC_POS);

        return MountedVolume->GetSize();
    }

    void FuseServer::ReadVolumeSectors (const BufferPtr& buffer, uint64 byteOffset)
    {
        if (!MountedVolume)
            throw NotInitialized (SRC_POS);

        MountedVolume->ReadSectors (buffer, byteOffset);
    }

    size_t FuseServer::ReadVolumeBytes (const BufferPtr& buffer, uint64 byteOffset)
    {
        const uint64 dataSize = GetVolumeSize();
        // An offset at or past the end, or an empty buffer, reads as end of file.
        if (byteOffset >= dataSize || buffer.Size() == 0)
            return 0;

        // For a volume of 1,048,576 bytes, offset 1,048,000 and a buffer of 4096 give size 576.
        const size_t size = static_cast<size_t> (std::min<uint64> (buffer.Size(), dataSize - byteOffset));

        try
        {
            const uint64 sectorSize = GetVolumeSectorSize();
            if (byteOffset % sectorSize == 0 && size % sectorSize == 0)
            {
                ReadVolumeSectors (buffer.GetRange (0, size), byteOffset);
            }
            else
            {
                const uint64 head = byteOffset % sectorSize;
                // For 512-byte sectors, offset 1000 and size 100: head is 488, so
                // (488+100+511)/512*512 = 1024 bytes are read from 512, and bytes 488 to 587 are
                // copied out.
                SecureBuffer sectors (static_cast<size_t> ((head + size + sectorSize - 1) / sectorSize * sectorSize));
                ReadVolumeSectors (sectors, byteOffset - head);
                std::memcpy (buffer.GetData(), sectors.GetData() + head, size);
            }
        }
        catch (const MissingVolumeData&)
        {
            // Missing data reads as end of file, with nothing counted even for bytes read before
            // it.
            return 0;
        }

        return size;
    }

    void FuseServer::SyncVolumeHost ()
    {
        if (!MountedVolume)
            throw NotInitialized (SRC_POS);

        // The host's path goes with the exception so that the log names the file that failed.
        if (HostSync (MountedVolume->GetFile()->GetDescriptor()) == -1)
            throw SystemException (SRC_POS, MountedVolume->GetFile()->GetPath());
    }

    void FuseServer::WriteVolumeSectors (const BufferPtr& buffer, uint64 byteOffset)
    {
        if (!MountedVolume)
            throw NotInitialized (SRC_POS);

        // InPlace: the caller's plaintext is overwritten by its ciphertext.
        MountedVolume->WriteSectors (buffer, byteOffset, Volume::InPlace());
    }
}
