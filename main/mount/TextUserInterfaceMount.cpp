#include "main/terminal/TextUserInterface.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <wx/intl.h>

#include "core/Core.h"
#include "main/commandline/CommandLineInterface.h"
#include "main/terminal/OpenAskingAgain.h"
#include "main/texts/LanguageStrings.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Wrong passwords are counted before the backup headers are tried.
        const int PasswordFailuresBeforeBackupHeaders = 3;

        // The dialogue's volume is told before any other question: a path
        // that names nothing, or nothing that can hold a volume.
        void CheckVolumeToMount (const VolumePath& path)
        {
            struct stat status;
            if (stat (StringConverter::ToSingle (std::wstring (path)).c_str(), &status) == -1 && errno == ENOENT)
                throw SystemException (SRC_POS, FilesystemPath (path));
            UserInterface::CheckVolumeHost (path);
        }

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

        // Without a password or keyfile, the cached passwords are tried
        // first; null when none of them fits.
        SharedPtr<VolumeInfo> MountWithCachedPasswords (const UserInterface& userInterface, MountOptions& options)
        {
            if (!IsEmpty (options.Password) || !IsEmpty (options.Keyfiles) || Core->IsPasswordCacheEmpty())
                return SharedPtr<VolumeInfo>();

            try
            {
                return userInterface.MountAndNotify (options);
            }
            catch (const PasswordException&)
            {
                return SharedPtr<VolumeInfo>();
            }
        }

        // After a failed attempt of the dialogue: a wrong password is told
        // and forgotten so that it is asked again; null then. Repeated wrong
        // passwords are tried with the backup headers.
        SharedPtr<VolumeInfo> TellRefusedMount (const UserInterface& userInterface, MountOptions& options, const PasswordException& failure,
            int& passwordFailures)
        {
            SharedPtr<VolumeInfo> volume;
            if (dynamic_cast<const ProtectionPasswordIncorrect*> (&failure))
            {
                userInterface.ShowInfo (failure);
                options.ProtectionPassword.Reset();
            }
            else if (dynamic_cast<const PasswordIncorrect*> (&failure))
            {
                if (++passwordFailures >= PasswordFailuresBeforeBackupHeaders && !options.UseBackupHeaders)
                    volume = MountWithBackupHeaders (userInterface, options);

                if (volume)
                {
                    userInterface.ShowWarning ("HEADER_DAMAGED_AUTO_USED_HEADER_BAK");
                }
                else
                {
                    userInterface.ShowInfo (failure);
                    options.Password.Reset();
                }
                userInterface.ShowString (L"\n");
            }
            else
            {
                userInterface.ShowInfo (failure);
                options.Password.Reset();
            }
            return volume;
        }
    }

    SharedPtr<VolumeInfo> TextUserInterface::MountVolume (MountOptions& options) const
    {
        // A script has given all it can: nothing is asked.
        if (GetPreferences().NonInteractive)
            return MountGivenVolume (options);

        CheckMountRequirements();

        // A typed path that cannot be mounted is asked again.
        if (options.Path && !options.Path->IsEmpty())
            CheckVolumeToMount (*options.Path);
        while (!options.Path || options.Path->IsEmpty())
        {
            options.Path = AskVolumePath();
            if (!options.Path->IsEmpty() && !AcceptsTypedValue ([&] { CheckVolumeToMount (*options.Path); }))
                options.Path.Reset();
        }

        // Under whatever name it was mounted: nothing is asked for a mount
        // that cannot be.
        if (FindMountedVolume (*options.Path))
        {
            ShowInfo (AlreadyMountedMessage (*options.Path));
            return SharedPtr<VolumeInfo>();
        }

        // Refused before any question that follows.
        CheckMountPlace (options);

        // An empty answer lets the core choose the default directory; a
        // typed one that cannot be mounted on is asked again.
        while (!options.MountPoint && !options.NoFilesystem)
        {
            const std::wstring answer = AskString (_("Enter mount directory [default]: "));
            const DirectoryPath directory = answer.empty() ? DirectoryPath() : CommandLineInterface::ToAbsoluteDirectory (answer);
            if (answer.empty() || AcceptsTypedValue ([&] { CheckMountDirectory (directory); }))
                options.MountPoint.Reset (new DirectoryPath (directory));
        }

        SharedPtr<VolumeInfo> volume = MountWithCachedPasswords (*this, options);
        int passwordFailures = 0;
        const bool keyfilesAsked = !options.Keyfiles;
        const bool protectionKeyfilesAsked = !options.ProtectionKeyfiles;
        if (!volume)
        {
            volume = OpenAskingAgain<SharedPtr<VolumeInfo>> (
                [&] { AskMountCredentials (options); },
                [&] { return MountAndNotify (options); },
                [&] (const PasswordException& failure)
                {
                    const SharedPtr<VolumeInfo> mounted = TellRefusedMount (*this, options, failure, passwordFailures);

                    // A password refused may be a keyfile wrong: keyfiles typed are
                    // asked again with the password they go with.
                    if (!mounted && !options.Password && keyfilesAsked)
                        options.Keyfiles.Reset();
                    if (!mounted && !options.ProtectionPassword && protectionKeyfilesAsked)
                        options.ProtectionKeyfiles.Reset();
                    return mounted;
                });
        }

        if (!GetPreferences().DisableKernelEncryptionModeWarning && volume->EncryptionModeName != L"XTS")
            ShowWarning ("ENCRYPTION_MODE_NOT_SUPPORTED_BY_KERNEL");

        return volume;
    }

    void TextUserInterface::AskMountCredentials (MountOptions& options) const
    {
        if (options.Password)
            WarnIfUnportable (*options.Password);
        else
            options.Password = AskPassword (StringFormatter (_("Enter password for {0}"), std::wstring (*options.Path)));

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
    }
}
