#include "main/terminal/TextUserInterface.h"

#include <string>

#include <wx/intl.h>

#include "core/Core.h"
#include "core/system/RandomNumberGenerator.h"
#include "main/application/DeferredTermination.h"
#include "main/terminal/OpenAskingAgain.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/PlatformExceptions.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // A script's -C that would leave the volume without a password or keyfile.
        ErrorMessage NewCredentialsMissing (const std::string& sourcePosition)
        {
            return ErrorMessage (sourcePosition, _("No new password or keyfile specified: give the new password with --new-password,"
                " new keyfiles with --new-keyfiles, or both (a volume needs at least one)."));
        }
    }

    void TextUserInterface::ChangePassword (SharedPtr<VolumePath> volumePath, SharedPtr<VolumePassword> password, SharedPtr<KeyfileList> keyfiles,
        SharedPtr<VolumePassword> newPassword, SharedPtr<KeyfileList> newKeyfiles, SharedPtr<Hash> newHash) const
    {
        const bool interactive = !GetPreferences().NonInteractive;

        if (!volumePath)
        {
            if (!interactive)
                throw MissingArgument (SRC_POS, L"VOLUME_PATH");

            volumePath = AskVolumePath();
        }

        if (volumePath->IsEmpty())
            throw UserAbort (SRC_POS);
        CheckVolumeHost (*volumePath);

        // The volume's own server would go on with the header it read at mount time.
        if (Core->IsVolumeMounted (*volumePath))
            throw ErrorMessage (SRC_POS, _("The volume is mounted. Dismount it before changing its password or keyfiles."));

        if (!interactive && !newPassword && !newKeyfiles)
            throw NewCredentialsMissing (SRC_POS);

        const bool passwordGiven = bool (password);
        const bool keyfilesGiven = bool (keyfiles);
        const bool preserveTimestamps = GetPreferences().MountOptionDefaults.PreserveTimestamps;

        const SharedPtr<Volume> volume = OpenAskingAgain<SharedPtr<Volume>> (
            [&]
            {
                if (passwordGiven)
                {
                    try
                    {
                        password->CheckPortability();
                    }
                    catch (const UnportablePassword&)
                    {
                        ShowWarning ("UNSUPPORTED_CHARS_IN_PWD_RECOM");
                    }
                }
                else if (interactive)
                {
                    password = AskPassword();
                }
            },
            [&]
            {
                SharedPtr<Volume> opened;
                if (!keyfilesGiven)
                {
                    keyfiles.Reset (new KeyfileList);
                    try
                    {
                        opened = Core->OpenVolume (volumePath, preserveTimestamps, password, keyfiles);
                    }
                    catch (const PasswordException&)
                    {
                        if (interactive)
                            keyfiles = AskKeyfiles();
                    }
                }

                if (!opened)
                    opened = Core->OpenVolume (volumePath, preserveTimestamps, password, keyfiles);
                return opened;
            },
            [&] (const PasswordException& failure)
            {
                if (!interactive || passwordGiven || keyfilesGiven)
                    throw;

                ShowInfo (failure);
                return SharedPtr<Volume>();
            });

        if (newPassword)
            newPassword->CheckPortability();

        // A volume needs a password or keyfiles: what leaves it neither is
        // refused before the random characters, and asked again at a terminal.
        const bool newPasswordGiven = bool (newPassword);
        const bool newKeyfilesGiven = bool (newKeyfiles);
        while (true)
        {
            if (!newPasswordGiven && interactive)
                newPassword = AskPassword (_("Enter new password"), true);

            if (!newKeyfilesGiven && interactive)
            {
                if (!keyfiles->empty() && AskYesNo (_("Keep current keyfiles?"), true))
                    newKeyfiles = keyfiles;
                else
                    newKeyfiles = AskKeyfiles (_("Enter new keyfile"));
            }

            const bool remainsProtected = (newPassword && !newPassword->IsEmpty()) || (newKeyfiles && !newKeyfiles->empty());
            if (remainsProtected)
                break;
            if (!interactive)
                throw NewCredentialsMissing (SRC_POS);
            if (newPasswordGiven && newKeyfilesGiven)
                throw PasswordEmpty (SRC_POS);
            ShowError (PasswordEmpty (SRC_POS));
        }

        AddUserDataToPool();

        // Both header copies change, or neither may be left behind: ended
        // between them, the embedded backup would go on opening with the
        // old password. A termination asked for meanwhile waits, and the
        // outcome is told before the program ends.
        {
            DeferredTermination deferral;
            Core->ChangePassword (volume, newPassword, newKeyfiles, newHash ? Pkcs5Kdf::GetAlgorithm (*newHash) : SharedPtr<Pkcs5Kdf>());
        }

        ShowInfo ("PASSWORD_CHANGED");
    }

    void TextUserInterface::CreateKeyfile (SharedPtr<FilePath> keyfilePath) const
    {
        // The path is judged before any random data is asked for.
        std::unique_ptr<OutputFile> keyfile;
        if (keyfilePath)
            keyfile.reset (new OutputFile (*keyfilePath));
        else if (GetPreferences().NonInteractive)
            throw MissingArgument (SRC_POS, L"FILE_PATH");
        else if (!(keyfile = AskOutputFile()))
            return;

        ConfirmOutputFileReplacement (*keyfile, false);

        RandomNumberGenerator::Start();
        AddUserDataToPool();

        // Written beside the path and renamed over it: an old file stays
        // whole when the writing fails.
        SecureBuffer keyfileData;
        Core->GenerateKeyfileData (keyfileData);
        keyfile->Write (keyfileData);
        ShowInfo ("KEYFILE_CREATED");
    }
}
