#ifndef VARNHOLDE_MAIN_TERMINAL_TEXTUSERINTERFACE_H
#define VARNHOLDE_MAIN_TERMINAL_TEXTUSERINTERFACE_H

#include <functional>
#include <memory>
#include <string>

#include <wx/ffile.h>
#include <wx/string.h>
#include <wx/txtstrm.h>
#include <wx/wfstream.h>

#include "core/options/MountOptions.h"
#include "main/terminal/OutputFile.h"
#include "main/interface/UserInterface.h"
#include "platform/FilesystemPath.h"
#include "platform/Functor.h"
#include "platform/SharedPtr.h"
#include "volume/Keyfile.h"
#include "volume/VolumeInfo.h"
#include "volume/VolumePassword.h"
#include "volume/VolumePath.h"

namespace Varnholde
{
    // The console: output on the standard streams, every answer one line of
    // standard input, secrets typed with echo off.
    // Its members are defined in the room of the command each serves (the
    // mount dialogue in main/mount, creation in main/create, ...); this
    // room holds the console itself and the entry of secrets.
    class TextUserInterface : public UserInterface
    {
    public:
        TextUserInterface ();
        ~TextUserInterface () override;

        // Runs the check of a value the user typed: a refusal (ErrorMessage,
        // SystemException) is shown and false returned, so that the same
        // question can come again with the reason on the screen.
        bool AcceptsTypedValue (const std::function<void ()>& check) const;
        virtual FilePath AskFilePath (const wxString& message = wxEmptyString) const;
        // A file the command writes whole, asked until a path can take it
        // (OutputFile: the reason is told and the question comes again);
        // null for an empty answer.
        std::unique_ptr<OutputFile> AskOutputFile (const struct stat* excluded = nullptr) const;
        // An existing file is replaced only on an explicit answer, or with
        // --force where forceReplaces; a script is refused instead. Replacing
        // a keyfile locks its volume's user out for good, so --force alone
        // replaces none.
        void ConfirmOutputFileReplacement (const OutputFile& file, bool forceReplaces) const;
        // Paths typed one per line until an empty line; never null, empty
        // when none was typed. A path that names no keyfile is told and
        // asked again.
        virtual SharedPtr<KeyfileList> AskKeyfiles (const wxString& message = wxEmptyString) const;
        // Echo off while typing; the typed text is wiped on every path.
        virtual SharedPtr<VolumePassword> AskPassword (const wxString& message = wxEmptyString, bool verify = false) const;
        // A number from 1 to optionCount; -1 for no default.
        virtual int AskSelection (int optionCount, int defaultOption = -1) const;
        // Adds 320 bytes of the --random-source file, or at least 320 typed
        // characters, to the random pool; once per process, and nothing in
        // non-interactive mode without a file.
        virtual void AddUserDataToPool () const;
        virtual std::wstring AskString (const wxString& message = wxEmptyString) const;
        virtual SharedPtr<VolumePath> AskVolumePath (const wxString& message = wxEmptyString) const;
        // EndOfInput at the end of input, UserAbort on a read error.
        virtual void ReadInputStreamLine (wxString& line) const;
        virtual wxString ReadInputStreamLine () const;
        [[noreturn]] void ThrowEndOfInput () const;

        bool AskYesNo (const wxString& message, bool defaultYes = false, bool warning = false) const override;
        void BackupVolumeHeaders (SharedPtr<VolumePath> volumePath) const override;
        void BeginBusyState () const override { }
        void ChangePassword (SharedPtr<VolumePath> volumePath, SharedPtr<VolumePassword> password, SharedPtr<KeyfileList> keyfiles,
            SharedPtr<VolumePassword> newPassword, SharedPtr<KeyfileList> newKeyfiles, SharedPtr<Hash> newHash) const override;
        // An existing file is replaced only when the user agrees; never in
        // non-interactive mode.
        void CreateKeyfile (SharedPtr<FilePath> keyfilePath) const override;
        void CreateVolume (SharedPtr<VolumeCreationOptions> options) const override;
        void DoShowError (const wxString& message) const override;
        void DoShowInfo (const wxString& message) const override;
        void DoShowString (const wxString& str) const override;
        void DoShowWarning (const wxString& message) const override;
        void EndBusyState () const override { }
        SharedPtr<GetStringFunctor> GetAdminPasswordRequestHandler () override;
        void InitSecurityTokenLibrary () const override;
        // Security-token keyfile commands (TextUserInterfaceTokenKeyfiles.cpp).
        // An existing file is replaced by an export only when the user
        // agrees; never in non-interactive mode.
        void DeleteSecurityTokenKeyfiles () override;
        void ExportSecurityTokenKeyfile () const override;
        void ImportSecurityTokenKeyfiles () const override;
        void ListSecurityTokenKeyfiles () override;
        // Asks for the password until some device opens with it, except in
        // non-interactive mode (TextUserInterfaceAutoMount.cpp).
        VolumeInfoList AutoMountDevices (MountOptions& options) override;
        // Refuses a volume that is mounted.
        void RestoreVolumeHeaders (SharedPtr<VolumePath> volumePath) const override;
        // The dialogue: asks what the options leave open, retries wrong
        // passwords and falls back on the backup headers. In non-interactive
        // mode the core alone (MountGivenVolume).
        SharedPtr<VolumeInfo> MountVolume (MountOptions& options) const override;
        void Yield () const override { }

        bool OnInit () override;
        int OnRun () override;

        // Does nothing with "--display-password" or when standard input is
        // no terminal; SystemException when the terminal refuses.
        static void SetTerminalEcho (bool enable);

    protected:
        // Turns echo off for its lifetime. Restore turns it back on and
        // reports a failure; the destructor, on a path that did not call
        // Restore, turns it on and ignores a failure.
        class TerminalEchoSuppression
        {
        public:
            TerminalEchoSuppression () { SetTerminalEcho (false); Suppressed = true; }
            ~TerminalEchoSuppression ();
            TerminalEchoSuppression (const TerminalEchoSuppression&) = delete;
            TerminalEchoSuppression& operator= (const TerminalEchoSuppression&) = delete;

            void Restore ();

        private:
            bool Suppressed;
        };

        // Makes the ext filesystems of a new volume with the system's mkfs
        // tools on the volume mounted without a filesystem; nothing for none
        // or FAT, which the volume creator has laid down.
        void FormatCreatedVolume (const VolumeCreationOptions& options) const;
        // Whether FormatCreatedVolume mounts the new volume.
        static bool IsFormattedWhileMounted (const VolumeCreationOptions& options);

        // What the mount dialogue asks before each attempt: the password and
        // keyfiles the options lack, and the hidden volume's protection.
        void AskMountCredentials (MountOptions& options) const;
        // One password typed while echo is off; PasswordTooLong for a longer one.
        SharedPtr<VolumePassword> ReadPassword (const wxString& prompt) const;
        // A new password may not hold characters other systems cannot type,
        // and one shorter than ShortPasswordLimit must be confirmed.
        bool AcceptsNewPassword (const VolumePassword& password) const;
        // The new password typed a second time; false, and told, when it differs.
        bool ConfirmsRepeatedPassword (const VolumePassword& password) const;
        // The recommendation for a password with characters other systems cannot type.
        void WarnIfUnportable (const VolumePassword& password) const;

        // A new password shorter than this is kept only when the user agrees.
        static constexpr size_t ShortPasswordLimit = 12;

        // Overwrites a typed secret in place.
        static void EraseLine (wxString& line);
        // The one reader of a typed secret: reads a line and hands the text
        // to take, then wipes it on every path. Echo is the caller's to turn
        // off (TerminalEchoSuppression), and so is the end of the prompt's
        // line on the screen, which echo no longer shows.
        void ReadSecretLine (const std::function<void (const wxString& line)>& take) const;
        // Reads a secret with echo off into a multibyte string in the current
        // locale; the typed line is wiped and echo restored on every path. A
        // secret that cannot be converted fails without naming it.
        void ReadSecretLine (std::string& secret) const;

        // Lends stdin to the stream without handing it over: the console
        // never closes the process's standard input.
        wxFFile StandardInput;
        std::unique_ptr<wxFFileInputStream> FInputStream;
        std::unique_ptr<wxTextInputStream> TextInputStream;

    private:
        TextUserInterface (const TextUserInterface&) = delete;
        TextUserInterface& operator= (const TextUserInterface&) = delete;
    };
}

#endif
