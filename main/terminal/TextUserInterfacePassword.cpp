/*
 * Reads passwords and keyfile lists from the console. AskPassword keeps echo off for the whole
 * dialogue and loops on ReadPassword. With verify, it returns an entry only after
 * AcceptsNewPassword has passed it (or it was empty) and it was typed the same way twice.
 * ReadPassword copies the line it gets from ReadSecretLine into a zeroed secure buffer and hands
 * those characters to a new VolumePassword. AcceptsNewPassword turns echo on for its yes/no
 * question and off again afterwards, so it runs inside that suppression.
 */
#include "main/terminal/TextUserInterface.h"

#include <algorithm>

#include <wx/intl.h>

#include "main/texts/LanguageStrings.h"
#include "platform/Buffer.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    SharedPtr<KeyfileList> TextUserInterface::AskKeyfiles (const wxString& message) const
    {
        const wxString label = !message.empty() ? message : wxString (_("Enter keyfile"));
        SharedPtr<KeyfileList> keyfiles (new KeyfileList);

        // The first prompt offers [none] and later ones offer [finish]. Either way an empty line
        // ends the list and returns what was collected, which may be nothing.
        wxString prompt = label + L" [" + _("none") + L"]: ";
        while (true)
        {
            const std::wstring path = AskString (prompt);
            if (path.empty())
                return keyfiles;
            // AcceptsTypedValue has already shown a path that CheckKeyfilePath refused; the prompt
            // comes again and the list is unchanged.
            if (!AcceptsTypedValue ([&] { CheckKeyfilePath (FilesystemPath (path)); }))
                continue;

            keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (path))));
            prompt = label + L" [" + _("finish") + L"]: ";
        }
    }

    SharedPtr<VolumePassword> TextUserInterface::AskPassword (const wxString& message, bool verify) const
    {
        const wxString prompt = (!message.empty() ? message : Messages["ENTER_PASSWORD"]) + L": ";

        // Declared before the loop so that an exception from any read, end of input included,
        // still turns echo back on through the destructor.
        TerminalEchoSuppression echoSuppression;
        SharedPtr<VolumePassword> password (new VolumePassword);

        while (true)
        {
            const SharedPtr<VolumePassword> entry = ReadPassword (prompt);
            // A password for an existing volume: any entry, empty too, is returned at once, and an
            // unportable one only draws a warning.
            if (!verify)
            {
                if (!entry->IsEmpty())
                    WarnIfUnportable (*entry);
                password = entry;
                break;
            }

            // A new password is typed twice, an empty one too: a slip of the
            // Enter key would otherwise leave the volume to its keyfiles.
            if ((entry->IsEmpty() || AcceptsNewPassword (*entry)) && ConfirmsRepeatedPassword (*entry))
            {
                password = entry;
                break;
            }
        }

        echoSuppression.Restore();
        return password;
    }

    SharedPtr<VolumePassword> TextUserInterface::ReadPassword (const wxString& prompt) const
    {
        ShowString (prompt);

        // One character more than a password may have, so that a longer one
        // is still recognised and refused; zeroed when released.
        const size_t bufferLength = VolumePassword::MaxSize + 1;
        SecureBuffer buffer (bufferLength * sizeof (wchar_t));
        buffer.Zero();
        wchar_t* characters = reinterpret_cast<wchar_t*> (buffer.GetData());

        size_t length = 0;
        ReadSecretLine ([&] (const wxString& line) {
            // With echo off the Enter key left no line break on the screen; this one ends the
            // prompt's line.
            ShowString (L"\n");
            // min() keeps the copy inside the buffer. For example, with a MaxSize of N, a line of
            // N + 10 characters hands Set N + 1 characters.
            length = std::min (line.length(), bufferLength);
            for (size_t i = 0; i < length; ++i)
                characters[i] = line[i];
        });

        SharedPtr<VolumePassword> password (new VolumePassword);
        password->Set (characters, length);
        return password;
    }

    bool TextUserInterface::AcceptsNewPassword (const VolumePassword& password) const
    {
        try
        {
            password.CheckPortability();
        }
        catch (const UnportablePassword& e)
        {
            ShowError (e);
            return false;
        }

        // For example, an 8-character password is under the limit of 12 and needs a yes, while 12
        // or more passes at once.
        if (password.Size() >= ShortPasswordLimit)
            return true;

        // The answer is typed with echo on; the repetition then goes on without it.
        SetTerminalEcho (true);
        const bool shortPasswordAccepted = AskYesNo (Messages["PASSWORD_LENGTH_WARNING"], false, true);
        ShowString (L"\n");
        try
        {
            // A failure to turn echo off again is swallowed so the answer just given is not lost;
            // the enclosing suppression still turns echo on at the end.
            SetTerminalEcho (false);
        }
        catch (...) { }

        return shortPasswordAccepted;
    }

    bool TextUserInterface::ConfirmsRepeatedPassword (const VolumePassword& password) const
    {
        // The second entry also goes through ReadPassword, so it is read as a secret into a zeroed
        // buffer. A mismatch makes AskPassword start over from the first entry.
        if (*ReadPassword (_("Re-enter password: ")) == password)
            return true;

        ShowInfo (_("Passwords do not match."));
        ShowString (L"\n");
        return false;
    }

    void TextUserInterface::WarnIfUnportable (const VolumePassword& password) const
    {
        try
        {
            password.CheckPortability();
        }
        catch (const UnportablePassword&)
        {
            // Only a warning: the password is kept as typed.
            ShowWarning ("UNSUPPORTED_CHARS_IN_PWD_RECOM");
        }
    }
}
