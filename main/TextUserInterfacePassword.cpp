/*
 * Reads keyfile paths and a volume password from the terminal for the text interface. AskKeyfiles
 * collects one path per line until an empty line. AskPassword reads each line with echo off into a
 * zeroed secure buffer and copies it into a VolumePassword. When verify is set, it also checks
 * portability, asks before taking a short password, and then requires a matching second entry. In
 * AskPassword, repeatPass false means a new password is being asked for, and true means the
 * confirmation is being read.
 */
#include "main/TextUserInterface.h"

#include <algorithm>

#include <wx/intl.h>

#include "main/LanguageStrings.h"
#include "platform/Buffer.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    SharedPtr<KeyfileList> TextUserInterface::AskKeyfiles (const wxString& message) const
    {
        // An empty message falls back to the translated default label.
        const wxString label = !message.empty() ? message : wxString (_("Enter keyfile"));
        SharedPtr<KeyfileList> keyfiles (new KeyfileList);

        // The first prompt offers "[none]" because an empty first answer returns an empty,
        // non-null list. After the first path the prompt switches to "[finish]".
        wxString prompt = label + L" [" + _("none") + L"]: ";
        while (true)
        {
            const std::wstring path = AskString (prompt);
            if (path.empty())
                return keyfiles;

            // Each path is wrapped as typed; whether the file exists is not checked here.
            keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (path))));
            prompt = label + L" [" + _("finish") + L"]: ";
        }
    }

    SharedPtr<VolumePassword> TextUserInterface::AskPassword (const wxString& message, bool verify) const
    {
        const wxString firstPrompt = (!message.empty() ? message : Messages["ENTER_PASSWORD"]) + L": ";

        // One character more than a password may have, so that a longer one
        // is still recognised and refused; zeroed when released.
        const size_t bufferLength = VolumePassword::MaxSize + 1;
        // The size is in bytes: (MaxSize + 1) wide characters.
        SecureBuffer passwordBuffer (bufferLength * sizeof (wchar_t));
        passwordBuffer.Zero();
        wchar_t* passwordCharacters = reinterpret_cast<wchar_t*> (passwordBuffer.GetData());

        // This object lives for the whole call, and Restore is also called explicitly before
        // returning.
        TerminalEchoSuppression echoSuppression;
        SharedPtr<VolumePassword> password (new VolumePassword);

        bool repeatPass = false;
        while (true)
        {
            ShowString (repeatPass ? wxString (_("Re-enter password: ")) : firstPrompt);

            size_t length = 0;
            // The callback keeps the full line length but copies at most bufferLength characters.
            // Zeroing first clears the tail left by a longer earlier entry.
            ReadSecretLine ([&] (const wxString& line) {
                length = line.length();
                const size_t copied = std::min (length, bufferLength);
                passwordBuffer.Zero();
                for (size_t i = 0; i < copied; ++i)
                    passwordCharacters[i] = line[i];
            });

            // An empty first entry ends the call and returns a password on which Set was never
            // called.
            if (!repeatPass && length == 0)
                break;

            // A text longer than the buffer is too long in any case.
            const size_t passwordLength = std::min (length, bufferLength);

            if (repeatPass)
            {
                // The confirmation goes into its own VolumePassword so the first entry in
                // *password stays intact for the comparison. On a mismatch the whole sequence
                // restarts at the first prompt.
                VolumePassword verified;
                verified.Set (passwordCharacters, passwordLength);
                if (verified != *password)
                {
                    ShowInfo (_("Passwords do not match."));
                    ShowString (L"\n");
                    repeatPass = false;
                    continue;
                }
            }

            // This is reached for a new entry or for a confirmation that matched. In the second
            // case it stores the same text again and the loop ends.
            password->Set (passwordCharacters, passwordLength);
            if (repeatPass)
                break;

            try
            {
                password->CheckPortability();
            }
            catch (const UnportablePassword& e)
            {
                // With verify, an unportable password is refused and asked for again. Without it,
                // a warning is shown and the password is kept.
                if (verify)
                {
                    ShowError (e);
                    continue;
                }

                ShowWarning ("UNSUPPORTED_CHARS_IN_PWD_RECOM");
                break;
            }

            // Without verify there is no length check and no confirmation.
            if (!verify)
                break;

            // Echo is turned on so the yes/no answer is visible, and the default answer is no.
            // Declining starts over at the first prompt.
            if (password->Size() < 12)
            {
                SetTerminalEcho (true);
                const bool shortPasswordAccepted = AskYesNo (Messages["PASSWORD_LENGTH_WARNING"], false, true);
                ShowString (L"\n");
                try
                {
                    // A failure to turn echo back off is ignored; echoSuppression still restores
                    // the terminal at the end.
                    SetTerminalEcho (false);
                }
                catch (...) { }

                if (!shortPasswordAccepted)
                    continue;
            }

            repeatPass = true;
        }

        // The buffer is zeroed again so the last entry does not stay in memory until the buffer is
        // released.
        passwordBuffer.Zero();
        echoSuppression.Restore();
        return password;
    }
}
