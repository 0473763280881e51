#include "main/UserInterface.h"

#include <string>

#include "core/Core.h"
#include "main/LanguageStrings.h"
#include "main/StringFormatter.h"
#include "main/UserInterfaceException.h"
#include "platform/PlatformExceptions.h"
#include "token/SecurityToken.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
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
        const VolumeProtection::Enum protectionAsked = options.Protection;
        SharedPtr<VolumeInfo> volume;
        try
        {
            volume = Core->MountVolume (options);
        }
        catch (const VolumeHostInUse&)
        {
            if (options.SharedAccessAllowed)
                throw ErrorMessage (SRC_POS, Messages["FILE_IN_USE_FAILED"]);

            if (!AskYesNo (StringFormatter (Messages["VOLUME_HOST_IN_USE"], std::wstring (*options.Path)), false, true))
                throw UserAbort (SRC_POS);

            options.SharedAccessAllowed = true;
            try
            {
                volume = Core->MountVolume (options);
            }
            catch (const VolumeHostInUse&)
            {
                throw ErrorMessage (SRC_POS, Messages["FILE_IN_USE_FAILED"]);
            }
        }

        ShowReadOnlyFallback (protectionAsked, *volume);

        if (HasExecutableExtension (*options.Path))
            ShowWarning ("EXE_FILE_EXTENSION_MOUNT_WARNING");

        if (options.Protection == VolumeProtection::HiddenVolumeReadOnly)
            ShowInfo ("HIDVOL_PROT_WARN_AFTER_MOUNT");

        if (GetPreferences().CloseSecurityTokenSessionsAfterMount)
            SecurityToken::CloseAllSessions();

        return volume;
    }
}
