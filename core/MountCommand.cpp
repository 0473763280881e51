/*
 * Runs the mount command and, when a read-only mount fails, reads the device's ext superblock to
 * tell a journal awaiting replay apart from any other failure. The superblock is read only after
 * the mount has already failed, so a mount that succeeds never opens the device here. Any trouble
 * reading the superblock keeps the mount's own error.
 */
#include "core/MountCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/CoreExceptions.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/PlatformBase.h"
#include "platform/Process.h"

namespace Varnholde
{
    namespace
    {
        // The ext2/3/4 superblock: 1024 bytes at offset 1024, numbers little-endian.
        const off_t SuperblockOffset = 1024;
        const size_t SuperblockSize = 1024;
        const size_t MagicOffset = 0x38;
        const size_t CompatibleFeaturesOffset = 0x5C;
        const size_t IncompatibleFeaturesOffset = 0x60;
        const uint16 ExtMagic = 0xEF53;
        const uint32 HasJournal = 0x0004;           // compatible feature
        const uint32 JournalNeedsRecovery = 0x0004; // incompatible feature

        // Builds the number from width bytes with the byte at offset as the least significant: for
        // bytes 53 EF the loop yields 0xEF (i = 2), then 0xEF53 (i = 1).
        uint32 LittleEndianAt (const byte* data, size_t offset, size_t width)
        {
            uint32 value = 0;
            for (size_t i = width; i > 0; --i)
                value = (value << 8) | data[offset + i - 1];
            return value;
        }
    }

    void MountCommand::Run (const std::list<std::string>& arguments, const DevicePath& device, bool readOnly)
    {
        try
        {
            Process::Execute ("mount", arguments);
        }
        catch (const ExecutedProcessFailed&)
        {
            // Only a read-only mount is diagnosed further; any other failure, or a read-only one
            // without the journal condition, rethrows the mount's own error unchanged.
            if (readOnly && JournalNeedsReplay (device))
                throw FilesystemJournalNeedsReplay (SRC_POS);
            throw;
        }
    }

    bool MountCommand::JournalNeedsReplay (const DevicePath& device)
    {
        // A device that cannot be opened counts as not needing replay, so the caller falls back to
        // the mount's own error.
        const int descriptor = open (std::string (device).c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor == -1)
            return false;

        byte superblock[SuperblockSize];
        // A short or failed read leaves read false; the descriptor is closed before the checks, so
        // every path releases it.
        const bool read = pread (descriptor, superblock, sizeof (superblock), SuperblockOffset) == static_cast<ssize_t> (sizeof (superblock));
        close (descriptor);

        // All three must hold: the ext magic, a journal, and that journal flagged as needing
        // recovery.
        return read && LittleEndianAt (superblock, MagicOffset, 2) == ExtMagic
            && (LittleEndianAt (superblock, CompatibleFeaturesOffset, 4) & HasJournal) != 0
            && (LittleEndianAt (superblock, IncompatibleFeaturesOffset, 4) & JournalNeedsRecovery) != 0;
    }
}
