#ifndef VARNHOLDE_MAIN_BACKUP_HEADERCOMMANDVOLUME_H
#define VARNHOLDE_MAIN_BACKUP_HEADERCOMMANDVOLUME_H

#include <wx/string.h>

#include "core/options/MountOptions.h"
#include "main/terminal/TextUserInterface.h"
#include "platform/SharedPtr.h"
#include "volume/Keyfile.h"
#include "volume/Volume.h"
#include "volume/VolumeExceptions.h"
#include "volume/VolumePassword.h"
#include "volume/VolumePath.h"
#include "volume/VolumeType.h"

// The volume the header commands act on: its path, and the password and
// keyfiles that open it, from the command line or asked.
namespace Varnholde
{
    // The path the command line gives, else asked; UserAbort for none.
    SharedPtr<VolumePath> TakeOrAskVolumePath (const TextUserInterface& userInterface, SharedPtr<VolumePath> volumePath);

    // The password and keyfiles the command line gives for a volume.
    struct GivenCredentials
    {
        SharedPtr<VolumePassword> Password;
        SharedPtr<KeyfileList> Keyfiles;

        bool Any () const { return Password || Keyfiles; }
    };

    GivenCredentials CredentialsOfVolume ();
    GivenCredentials CredentialsOfHiddenVolume ();

    // The first attempt takes the password the command line gives, the
    // next ones ask; keyfiles given are used in every attempt. A script
    // gets no next attempt, and without a password or keyfile on the
    // command line not even a first.
    class CredentialAttempts
    {
    public:
        CredentialAttempts (const TextUserInterface& userInterface, const GivenCredentials& given, const wchar_t* passwordOption);

        void Next (MountOptions& record, const wxString& passwordMessage);
        // After a wrong password: shown and asked again, or the end of a script.
        void Failed (const PasswordException& failure) const;

    private:
        const TextUserInterface& Interface;
        const GivenCredentials Given;
        const bool NonInteractive;
        bool PasswordGiven;
    };

    // Asks password and keyfiles until the volume opens; a wrong one is
    // shown and asked again, every other failure ends the command.
    SharedPtr<Volume> OpenVolumeInAttempts (const TextUserInterface& userInterface, MountOptions& record, const wxString& passwordMessage,
        const GivenCredentials& given, const wchar_t* passwordOption, bool sharedAccessAllowed, VolumeType::Enum volumeType, bool useBackupHeaders);

    // A language text with a "%hs" for the volume path.
    wxString FormatWithVolumePath (const char* languageStringKey, const VolumePath& volumePath);
}

#endif
