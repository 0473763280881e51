/*
 * Builds a mount(8) command line for a volume's device and runs it. When mount fails on a
 * read-only mount and the ext journal still waits to be replayed, that is reported as its own
 * exception. Any other failure is thrown again with the same message, command and exit code, but
 * with the descriptor target in the error output replaced by the mount point.
 */
#include "core/mount/MountCommand.h"

#include <ext2fs/ext2fs.h>

#include "core/CoreExceptions.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/PlatformBase.h"
#include "platform/Process.h"

namespace Varnholde
{
    void MountCommand::Run (const DevicePath& device, const DirectoryPath& mountPoint, const std::string& filesystemType, bool readOnly,
        const std::string& options, const std::string& descriptorTarget)
    {
        std::list<std::string> arguments;
        // A descriptor path as target must reach mount exactly as given, so mount is told not to
        // canonicalize it.
        if (!descriptorTarget.empty())
            arguments.push_back ("--no-canonicalize");

        if (!filesystemType.empty())
        {
            arguments.push_back ("-t");
            arguments.push_back (filesystemType);
        }

        // One argument without a blank: "-oro", "-onoatime", "-oro,noatime".
        const std::string allOptions = readOnly ? (options.empty() ? "ro" : "ro," + options) : options;
        // With readOnly and no options this gives "-oro"; with neither, no -o argument is added at
        // all.
        if (!allOptions.empty())
            arguments.push_back ("-o" + allOptions);

        const std::string target = descriptorTarget.empty() ? std::string (mountPoint) : descriptorTarget;
        arguments.push_back ("--");
        arguments.push_back (device);
        arguments.push_back (target);

        try
        {
            Process::Execute ("mount", arguments);
        }
        catch (const ExecutedProcessFailed& e)
        {
            // Only read-only mounts are checked, because only they cannot take the replay.
            if (readOnly && JournalNeedsReplay (device))
                throw FilesystemJournalNeedsReplay (SRC_POS);

            // mount(8) names the target as it was given, which may be a
            // descriptor of the directory; the user knows the directory.
            std::string errorOutput = e.GetErrorOutput();
            const std::string shown = mountPoint;
            // Every occurrence of the target is replaced. The search resumes after the inserted
            // text, so a mount point that contains the target is not matched again. An empty
            // target ends the loop at once.
            for (size_t at = errorOutput.find (target); !target.empty() && at != std::string::npos; at = errorOutput.find (target, at + shown.size()))
                errorOutput.replace (at, target.size(), shown);
            throw ExecutedProcessFailed (e.what(), e.GetCommand(), e.GetExitCode(), errorOutput);
        }
    }

    bool MountCommand::JournalNeedsReplay (const DevicePath& device)
    {
        ext2_filsys filesystem = nullptr;
        // SUPER_ONLY reads just the superblock. Any failure to open, such as for a filesystem that
        // is not ext, counts as no replay needed.
        if (ext2fs_open (std::string (device).c_str(), EXT2_FLAG_64BITS | EXT2_FLAG_SUPER_ONLY, 0, 0, unix_io_manager, &filesystem) != 0)
            return false;

        // The journal feature and its needs-recovery flag must both be set.
        const bool needsReplay = ext2fs_has_feature_journal (filesystem->super) && ext2fs_has_feature_journal_needs_recovery (filesystem->super);
        ext2fs_close_free (&filesystem);
        return needsReplay;
    }
}
