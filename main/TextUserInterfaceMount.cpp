#include "main/TextUserInterface.h"

#include <string>

#include <wx/intl.h>

#include "core/Core.h"
#include "main/CommandLineInterface.h"
#include "main/LanguageStrings.h"
#include "main/StringFormatter.h"
#include "main/UserInterfaceException.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Wrong passwords are counted before the backup headers are tried.
        const int PasswordFailuresBeforeBackupHeaders = 3;

        bool IsEmpty (const SharedPtr<VolumePassword>& password) { return !password || password->IsEmpty(); }
        bool IsEmpty (const SharedPtr<KeyfileList>& keyfiles) { return !keyfiles || keyfiles->empty(); }

        // The silent attempt with the backup headers after repeated wrong
        // passwords: null when the password is wrong for them too. Any other
        // failure (the mount directory in use, no elevation) is the outcome
        // of this mount and must reach the user as itself, not as one more
        // wrong password.
        SharedPtr<VolumeInfo> MountWithBackupHeaders (const UserInterface& userInterface, MountOptions& options)
        {
            options.UseBackupHeaders = true;
            try
            {
                return userInterface.MountAndNotify (options);
            }
            catch (const PasswordIncorrect&)
            {
                options.UseBackupHeaders = false;
                return SharedPtr<VolumeInfo>();
            }
            catch (...)
            {
                options.UseBackupHeaders = false;
                throw;
            }
        }
    }

    SharedPtr<VolumeInfo> TextUserInterface::MountVolume (MountOptions& options) const
    {
        // A script has given all it can: nothing is asked.
        if (GetPreferences().NonInteractive)
            return MountGivenVolume (options);

        CheckMountRequirements();

        while (!options.Path || options.Path->IsEmpty())
            options.Path = AskVolumePath();

        // Before any question: a path that can hold no volume is told at once.
        CheckVolumeHost (*options.Path);

        if (Core->IsVolumeMounted (*options.Path))
        {
            ShowInfo (StringFormatter (Messages["VOLUME_ALREADY_MOUNTED"], std::wstring (*options.Path)));
            return SharedPtr<VolumeInfo>();
        }

        // An empty answer lets the core choose the default directory.
        if (!options.MountPoint && !options.NoFilesystem)
        {
            const std::wstring answer = AskString (_("Enter mount directory [default]: "));
            options.MountPoint.Reset (new DirectoryPath (answer.empty() ? DirectoryPath() : CommandLineInterface::ToAbsoluteDirectory (answer)));
        }

        SharedPtr<VolumeInfo> volume;
        if (IsEmpty (options.Password) && IsEmpty (options.Keyfiles) && !Core->IsPasswordCacheEmpty())
        {
            try
            {
                volume = MountAndNotify (options);
            }
            catch (const PasswordException&)
            {
                // None of the cached passwords fits: ask for one.
            }
        }

        int passwordFailures = 0;
        while (!volume)
        {
            if (options.Password)
            {
                try
                {
                    options.Password->CheckPortability();
                }
                catch (const UnportablePassword&)
                {
                    ShowWarning ("UNSUPPORTED_CHARS_IN_PWD_RECOM");
                }
            }
            else
            {
                options.Password = AskPassword (StringFormatter (_("Enter password for {0}"), std::wstring (*options.Path)));
            }

            if (!options.Keyfiles)
                options.Keyfiles = AskKeyfiles();

            if (options.Protection == VolumeProtection::None && !ParsedCommandLine->ProtectHiddenRefused
                && AskYesNo (_("Protect hidden volume (if any)?")))
            {
                options.Protection = VolumeProtection::HiddenVolumeReadOnly;
            }

            if (options.Protection == VolumeProtection::HiddenVolumeReadOnly)
            {
                if (!options.ProtectionPassword)
                    options.ProtectionPassword = AskPassword (_("Enter password for hidden volume"));

                if (!options.ProtectionKeyfiles)
                    options.ProtectionKeyfiles = AskKeyfiles (_("Enter keyfile for hidden volume"));
            }

            try
            {
                volume = MountAndNotify (options);
            }
            catch (const ProtectionPasswordIncorrect& e)
            {
                ShowInfo (e);
                options.ProtectionPassword.Reset();
            }
            catch (const PasswordIncorrect& e)
            {
                if (++passwordFailures >= PasswordFailuresBeforeBackupHeaders && !options.UseBackupHeaders)
                    volume = MountWithBackupHeaders (*this, options);

                if (volume)
                {
                    ShowWarning ("HEADER_DAMAGED_AUTO_USED_HEADER_BAK");
                }
                else
                {
                    ShowInfo (e);
                    options.Password.Reset();
                }
                ShowString (L"\n");
            }
            catch (const PasswordException& e)
            {
                ShowInfo (e);
                options.Password.Reset();
            }
        }

        if (!GetPreferences().DisableKernelEncryptionModeWarning && volume->EncryptionModeName != L"XTS")
            ShowWarning ("ENCRYPTION_MODE_NOT_SUPPORTED_BY_KERNEL");

        return volume;
    }
}
