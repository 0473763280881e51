/*
 * Mounts a volume through the core, with checks and messages around the call. MountVolume picks
 * MountGivenVolume when NonInteractive is set and MountAndNotify otherwise, and both go through
 * MountThroughCore. MountThroughCore checks that the host path can hold a volume, mounts with
 * termination deferred, warns when the volume came out read-only against the request, and ends the
 * process if a termination was asked for meanwhile. MountAndNotify adds a second attempt with
 * shared access after asking the user, followed by post-mount notices.
 */
#include "main/UserInterface.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>

#include <wx/intl.h>

#include "core/Core.h"
#include "main/DeferredTermination.h"
#include "main/LanguageStrings.h"
#include "main/StringFormatter.h"
#include "main/UserInterfaceException.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "token/SecurityToken.h"
#include "volume/VolumeExceptions.h"
#include "volume/VolumeLayout.h"

namespace Varnholde
{
    namespace
    {
        // What is shown has reached the streams; nothing else runs.
        [[noreturn]] void EndInterruptedRun (int exitStatus)
        {
            std::wcout.flush();
            std::wcerr.flush();
            // _exit skips static destructors and atexit handlers, so the wide streams are flushed
            // by hand first.
            _exit (exitStatus);
        }
    }

    void UserInterface::CheckVolumeHost (const VolumePath& volumePath)
    {
        struct stat status;
        // A path that stat cannot read is passed on unchecked and left for the core to report.
        if (stat (StringConverter::ToSingle (std::wstring (volumePath)).c_str(), &status) == -1)
            return;

        if (!S_ISREG (status.st_mode) && !S_ISBLK (status.st_mode))
        {
            throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" is neither a file nor a disk device, so it cannot be a Varnholde volume."),
                std::wstring (volumePath)));
        }

        // Every opening reads the headers that lie this far before the end.
        uint64 headersAtEnd = 0;
        for (const SharedPtr<VolumeLayout>& layout : VolumeLayout::GetAvailableLayouts())
        {
            // Only layouts without a drive header whose header offset counts back from the end are
            // considered, and the largest distance is kept. For example, offsets -2048 and -512
            // give headersAtEnd 2048.
            if (!layout->HasDriveHeader() && layout->GetHeaderOffset() < 0)
                headersAtEnd = std::max (headersAtEnd, static_cast<uint64> (-static_cast<int64> (layout->GetHeaderOffset())));
        }

        // The size test applies to regular files only; block devices pass on their type alone.
        if (S_ISREG (status.st_mode) && static_cast<uint64> (status.st_size) < headersAtEnd)
        {
            throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" is too small to be a Varnholde volume: it holds {1} bytes."),
                std::wstring (volumePath), static_cast<uint64> (status.st_size)));
        }
    }

    SharedPtr<VolumeInfo> UserInterface::MountThroughCore (MountOptions& options) const
    {
        if (options.Path)
            CheckVolumeHost (*options.Path);

        // The requested protection is saved before the call so the read-only comparison below uses
        // what the caller asked for.
        const VolumeProtection::Enum protectionAsked = options.Protection;
        SharedPtr<VolumeInfo> volume;
        {
            DeferredTermination deferral;
            try
            {
                volume = Core->MountVolume (options);
            }
            catch (const std::exception& e)
            {
                // If a termination was requested by the time the mount fails, the error is shown
                // and the process ends with status 1 instead of rethrowing.
                if (!DeferredTermination::IsRequested())
                    throw;

                ShowError (e);
                EndInterruptedRun (1);
            }
        }

        ShowReadOnlyFallback (protectionAsked, *volume);

        // If a termination is pending after a successful mount, the volume is announced and the
        // process ends with status 0 instead of returning.
        if (DeferredTermination::IsRequested())
        {
            ShowInfo (StringFormatter (_("Volume \"{0}\" has been mounted."), std::wstring (volume->Path)));
            EndInterruptedRun (0);
        }
        return volume;
    }

    void UserInterface::ShowReadOnlyFallback (VolumeProtection::Enum protectionAsked, const VolumeInfo& volume) const
    {
        // The core mounts a host it may only read read-only, without asking.
        if (protectionAsked != VolumeProtection::ReadOnly && volume.Protection == VolumeProtection::ReadOnly)
        {
            ShowWarning (StringFormatter (_("The host file/device \"{0}\" can only be read: the volume has been mounted read-only."),
                std::wstring (volume.Path)));
        }
    }

    SharedPtr<VolumeInfo> UserInterface::MountVolume (MountOptions& options) const
    {
        if (GetPreferences().NonInteractive)
            return MountGivenVolume (options);

        return MountAndNotify (options);
    }

    SharedPtr<VolumeInfo> UserInterface::MountGivenVolume (MountOptions& options) const
    {
        if (!options.Path)
            throw MissingArgument (SRC_POS, L"VOLUME_PATH");

        return MountThroughCore (options);
    }

    SharedPtr<VolumeInfo> UserInterface::MountAndNotify (MountOptions& options) const
    {
        SharedPtr<VolumeInfo> volume;
        try
        {
            volume = MountThroughCore (options);
        }
        catch (const VolumeHostInUse&)
        {
            // If shared access was already allowed, another try cannot differ, so the call fails
            // at once.
            if (options.SharedAccessAllowed)
                throw ErrorMessage (SRC_POS, Messages["FILE_IN_USE_FAILED"]);

            // The default answer is no, and refusing raises UserAbort.
            if (!AskYesNo (StringFormatter (Messages["VOLUME_HOST_IN_USE"], std::wstring (*options.Path)), false, true))
                throw UserAbort (SRC_POS);

            // The flag is set on the caller's options, so it stays set after the call.
            options.SharedAccessAllowed = true;
            try
            {
                volume = MountThroughCore (options);
            }
            catch (const VolumeHostInUse&)
            {
                throw ErrorMessage (SRC_POS, Messages["FILE_IN_USE_FAILED"]);
            }
        }

        if (HasExecutableExtension (*options.Path))
            ShowWarning ("EXE_FILE_EXTENSION_MOUNT_WARNING");

        if (options.Protection == VolumeProtection::HiddenVolumeReadOnly)
            ShowInfo ("HIDVOL_PROT_WARN_AFTER_MOUNT");

        // This closes every security token session, not only those used by this mount.
        if (GetPreferences().CloseSecurityTokenSessionsAfterMount)
            SecurityToken::CloseAllSessions();

        return volume;
    }
}
