#include "core/mount/MountCommand.h"

#include <ext2fs/ext2fs.h>

#include "core/CoreExceptions.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/PlatformBase.h"
#include "platform/Process.h"

namespace Varnholde
{
    void MountCommand::Run (const std::list<std::string>& arguments, const DevicePath& device, bool readOnly)
    {
        try
        {
            Process::Execute ("mount", arguments);
        }
        catch (const ExecutedProcessFailed&)
        {
            if (readOnly && JournalNeedsReplay (device))
                throw FilesystemJournalNeedsReplay (SRC_POS);
            throw;
        }
    }

    bool MountCommand::JournalNeedsReplay (const DevicePath& device)
    {
        ext2_filsys filesystem = nullptr;
        if (ext2fs_open (std::string (device).c_str(), EXT2_FLAG_64BITS | EXT2_FLAG_SUPER_ONLY, 0, 0, unix_io_manager, &filesystem) != 0)
            return false;

        const bool needsReplay = ext2fs_has_feature_journal (filesystem->super) && ext2fs_has_feature_journal_needs_recovery (filesystem->super);
        ext2fs_close_free (&filesystem);
        return needsReplay;
    }
}
