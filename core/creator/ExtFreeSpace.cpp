/*
 * Measures how much space at the end of an ext2/3/4 filesystem inside a volume lies past its last
 * block in use. It opens the filesystem with libext2fs through a read-only I/O manager whose
 * channel reads from the volume. OpenFilesystem hands the volume to OpenChannel through a
 * thread-local pointer that is set only while ext2fs_open runs, and it closes the filesystem when
 * it goes out of scope. AtEndOfExt gives no answer for a filesystem whose bitmaps may be stale or
 * that claims more blocks than the volume holds.
 */
#include "core/creator/FilesystemFreeSpace.h"

#include <ext2fs/ext2fs.h>

#include <cstdlib>
#include <cstring>

namespace Varnholde
{
    namespace
    {
        // libext2fs reads the filesystem through this manager from the
        // volume named when the channel is opened; it never writes.
        thread_local Volume* VolumeToOpen = nullptr;

        io_manager GetVolumeIoManager ();

        errcode_t OpenChannel (const char* name, int flags, io_channel* channel)
        {
            // Outside the OpenFilesystem constructor, or for a read-write open, the channel is
            // refused, which makes ext2fs_open fail.
            if (!VolumeToOpen || (flags & IO_FLAG_RW))
                return EXT2_ET_UNIMPLEMENTED;

            // calloc leaves zero in every field not set below; CloseChannel frees both allocations
            // together.
            io_channel opened = static_cast<io_channel> (std::calloc (1, sizeof (*opened)));
            char* nameCopy = strdup (name);
            if (!opened || !nameCopy)
            {
                std::free (opened);
                std::free (nameCopy);
                return EXT2_ET_NO_MEMORY;
            }

            opened->magic = EXT2_ET_MAGIC_IO_CHANNEL;
            opened->manager = GetVolumeIoManager();
            opened->name = nameCopy;
            // A block size of 1024 is used until set_blksize changes it.
            opened->block_size = 1024;
            opened->refcount = 1;
            opened->private_data = VolumeToOpen;
            *channel = opened;
            return 0;
        }

        errcode_t CloseChannel (io_channel channel)
        {
            // The channel is freed only when its last reference is dropped.
            if (--channel->refcount > 0)
                return 0;
            std::free (channel->name);
            std::free (channel);
            return 0;
        }

        errcode_t SetBlockSize (io_channel channel, int blockSize)
        {
            channel->block_size = blockSize;
            return 0;
        }

        // A negative count is a number of bytes, else of blocks.
        errcode_t ReadBlocks64 (io_channel channel, unsigned long long block, int count, void* data)
        {
            // For example, a count of -512 reads 512 bytes, while a count of 3 with 4096-byte
            // blocks reads 12288. The start is always block times block size.
            const uint64 size = count < 0 ? static_cast<uint64> (-static_cast<int64> (count))
                : static_cast<uint64> (count) * static_cast<uint64> (channel->block_size);
            Volume& volume = *static_cast<Volume*> (channel->private_data);
            // Any failed or short read from the volume is reported as EXT2_ET_SHORT_READ.
            return FilesystemFreeSpace::ReadData (volume, block * static_cast<uint64> (channel->block_size), data, static_cast<size_t> (size))
                ? 0 : EXT2_ET_SHORT_READ;
        }

        errcode_t ReadBlocks (io_channel channel, unsigned long block, int count, void* data)
        {
            return ReadBlocks64 (channel, block, count, data);
        }

        // Every write entry point refuses, so nothing can change the volume through this manager.
        errcode_t WriteBlocks (io_channel, unsigned long, int, const void*)
        {
            return EXT2_ET_UNIMPLEMENTED;
        }

        errcode_t WriteBlocks64 (io_channel, unsigned long long, int, const void*)
        {
            return EXT2_ET_UNIMPLEMENTED;
        }

        errcode_t WriteBytes (io_channel, unsigned long, int, const void*)
        {
            return EXT2_ET_UNIMPLEMENTED;
        }

        errcode_t Flush (io_channel)
        {
            return 0;
        }

        errcode_t SetOption (io_channel, const char*, const char*)
        {
            // No channel options are supported.
            return EXT2_ET_INVALID_ARGUMENT;
        }

        io_manager GetVolumeIoManager ()
        {
            // Built once on first use; the memset leaves every member not assigned below null.
            static struct_io_manager manager = [] {
                struct_io_manager made;
                std::memset (&made, 0, sizeof (made));
                made.magic = EXT2_ET_MAGIC_IO_MANAGER;
                made.name = "Varnholde volume";
                made.open = OpenChannel;
                made.close = CloseChannel;
                made.set_blksize = SetBlockSize;
                made.read_blk = ReadBlocks;
                made.write_blk = WriteBlocks;
                made.flush = Flush;
                made.write_byte = WriteBytes;
                made.set_option = SetOption;
                made.read_blk64 = ReadBlocks64;
                made.write_blk64 = WriteBlocks64;
                return made;
            }();
            return &manager;
        }

        class OpenFilesystem
        {
        public:
            explicit OpenFilesystem (Volume& volume) : Filesystem (nullptr)
            {
                // The pointer is cleared right after the open, so only that open's channel sees
                // the volume. Being thread_local, it is separate on every thread.
                VolumeToOpen = &volume;
                // Any open failure leaves Filesystem null, and AtEndOfExt then returns false.
                if (ext2fs_open ("volume", EXT2_FLAG_64BITS, 0, 0, GetVolumeIoManager(), &Filesystem) != 0)
                    Filesystem = nullptr;
                VolumeToOpen = nullptr;
            }
            ~OpenFilesystem ()
            {
                if (Filesystem)
                    ext2fs_close_free (&Filesystem);
            }
            OpenFilesystem (const OpenFilesystem&) = delete;
            OpenFilesystem& operator= (const OpenFilesystem&) = delete;

            ext2_filsys Filesystem;
        };
    }

    bool FilesystemFreeSpace::AtEndOfExt (Volume& volume, uint64& freeBytes)
    {
        OpenFilesystem opened (volume);
        const ext2_filsys filesystem = opened.Filesystem;
        if (!filesystem)
            return false;

        // Bitmaps that a journal or an unclean end may still change.
        const ext2_super_block& super = *filesystem->super;
        // A journal awaiting replay, a filesystem not marked valid, or one marked with errors may
        // have bitmaps that do not match its contents.
        if (ext2fs_has_feature_journal_needs_recovery (filesystem->super) || !(super.s_state & EXT2_VALID_FS) || (super.s_state & EXT2_ERROR_FS))
            return false;
        if (ext2fs_read_block_bitmap (filesystem) != 0)
            return false;

        const uint64 blockSize = filesystem->blocksize;
        const blk64_t blockCount = ext2fs_blocks_count (filesystem->super);
        // A zero block count, or one that reaches past the volume, is refused. Because usedEnd
        // never exceeds blockCount, usedEnd * blockSize then never exceeds the volume size.
        if (blockCount == 0 || blockCount > volume.GetSize() / blockSize)
            return false;

        // One past the last block in use, found run by run.
        const blk64_t lastBlock = blockCount - 1;
        // Blocks before s_first_data_block count as used without being examined.
        blk64_t usedEnd = super.s_first_data_block;
        blk64_t position = super.s_first_data_block;
        while (position <= lastBlock)
        {
            blk64_t used;
            // When no set bit is left from position on, the scan ends and usedEnd keeps the end of
            // the last used run.
            if (ext2fs_find_first_set_block_bitmap2 (filesystem->block_map, position, lastBlock, &used) != 0)
                break;

            blk64_t unused;
            // When no clear bit follows a used block, the run reaches the last block, so every
            // block up to blockCount counts as used.
            if (ext2fs_find_first_zero_block_bitmap2 (filesystem->block_map, used, lastBlock, &unused) != 0)
            {
                usedEnd = blockCount;
                break;
            }
            usedEnd = unused;
            position = unused;
        }

        // Example: 4096-byte blocks, a used run ending at block 600 and a 4096000-byte volume give
        // 4096000 - 2457600 = 1638400 free bytes. Bytes past the filesystem's own end count as
        // free.
        freeBytes = volume.GetSize() - usedEnd * blockSize;
        return true;
    }
}
