/*
 * Gathers the volume path, password and keyfiles for the header commands and opens the volume in
 * repeated attempts. The path and credentials come from ParsedCommandLine or are asked.
 * CredentialAttempts remembers whether the given password is still unused and fills each attempt's
 * MountOptions through Next. Failed ends a non-interactive run at the first wrong password, while
 * interactive use shows it and tries again. FormatWithVolumePath adapts a language text so that
 * the path can be put into it.
 */
#include "main/backup/HeaderCommandVolume.h"

#include "core/Core.h"
#include "main/commandline/CommandLineInterface.h"
#include "main/terminal/OpenAskingAgain.h"
#include "main/texts/LanguageStrings.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    SharedPtr<VolumePath> TakeOrAskVolumePath (const TextUserInterface& userInterface, SharedPtr<VolumePath> volumePath)
    {
        // A script cannot be asked, so a missing path is a MissingArgument rather than a
        // UserAbort.
        if (!volumePath && userInterface.GetPreferences().NonInteractive)
            throw MissingArgument (SRC_POS, L"VOLUME_PATH");

        if (!volumePath)
            volumePath = userInterface.AskVolumePath();

        // A null or empty answer both mean the user gave up.
        if (!volumePath || volumePath->IsEmpty())
            throw UserAbort (SRC_POS);

        return volumePath;
    }

    GivenCredentials CredentialsOfVolume ()
    {
        return GivenCredentials { ParsedCommandLine->Password, ParsedCommandLine->Keyfiles };
    }

    GivenCredentials CredentialsOfHiddenVolume ()
    {
        const MountOptions& options = ParsedCommandLine->RequestedMountOptions;
        return GivenCredentials { options.ProtectionPassword, options.ProtectionKeyfiles };
    }

    CredentialAttempts::CredentialAttempts (const TextUserInterface& userInterface, const GivenCredentials& given, const wchar_t* passwordOption)
        : Interface (userInterface), Given (given), NonInteractive (userInterface.GetPreferences().NonInteractive),
        PasswordGiven (NonInteractive ? given.Any() : bool (given.Password))
    {
        if (NonInteractive && !Given.Any())
            throw MissingArgument (SRC_POS, passwordOption);
    }

    void CredentialAttempts::Next (MountOptions& record, const wxString& passwordMessage)
    {
        if (PasswordGiven)
            record.Password = Given.Password ? Given.Password : SharedPtr<VolumePassword> (new VolumePassword);
        else
            record.Password = Interface.AskPassword (passwordMessage);
        // Only the first attempt can use the given password; every later one asks.
        PasswordGiven = false;

        if (Given.Keyfiles)
            record.Keyfiles = Given.Keyfiles;
        else
            record.Keyfiles = NonInteractive ? SharedPtr<KeyfileList> (new KeyfileList) : Interface.AskKeyfiles();
    }

    void CredentialAttempts::Failed (const PasswordException& failure) const
    {
        // Interactively this returns, so the caller shows the failure and asks again.
        if (NonInteractive)
            failure.Throw();
    }

    SharedPtr<Volume> OpenVolumeInAttempts (const TextUserInterface& userInterface, MountOptions& record, const wxString& passwordMessage,
        const GivenCredentials& given, const wchar_t* passwordOption, bool sharedAccessAllowed, VolumeType::Enum volumeType, bool useBackupHeaders)
    {
        // The host is checked once, before any password is asked.
        UserInterface::CheckVolumeHost (*record.Path);

        CredentialAttempts attempts (userInterface, given, passwordOption);
        return OpenAskingAgain<SharedPtr<Volume>> (
            [&]
            {
                // A blank line separates each round of questions from the output before it.
                if (!userInterface.GetPreferences().NonInteractive)
                    userInterface.ShowString (L"\n");
                attempts.Next (record, passwordMessage);
            },
            [&]
            {
                return Core->OpenVolume (record.Path, record.PreserveTimestamps, record.Password, record.Keyfiles, record.Protection,
                    record.ProtectionPassword, record.ProtectionKeyfiles, sharedAccessAllowed, volumeType, useBackupHeaders, false);
            },
            [&] (const PasswordException& failure)
            {
                attempts.Failed (failure);
                userInterface.ShowInfo (failure);
                return SharedPtr<Volume>();
            });
    }

    wxString FormatWithVolumePath (const char* languageStringKey, const VolumePath& volumePath)
    {
        wxString format = Messages[languageStringKey];
        // Language texts take the path as a narrow string with "%hs", but here it is passed as a
        // wxString, which wxString::Format expects under "%s".
        format.Replace (L"%hs", L"%s");
        return wxString::Format (format, wxString (std::wstring (volumePath)));
    }
}
