/*
 * Turns exceptions into the text the user is shown. ExceptionToMessage is the entry point: program
 * exceptions go through ExceptionToString, which handles classes that carry their own data
 * (prepared messages, failed commands, password failures, token errors) and otherwise falls back
 * to ExceptionTypeToString, a lookup in a fixed table keyed by exact dynamic type.
 * ExceptionToMessage then adds the system error text, the exception's subject and a hardware note.
 * Any exception that yields no text is shown by its type name and what(). Table texts are looked
 * up in Messages or translated each time one is produced, not when the table is built.
 */
#include "main/interface/UserInterface.h"

#include <cerrno>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <wx/intl.h>

#include "core/CoreExceptions.h"
#include "main/texts/LanguageStrings.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "token/SecurityTokenExceptions.h"
#include "volume/Keyfile.h"
#include "volume/VolumeExceptions.h"
#include "volume/VolumePassword.h"

namespace Varnholde
{
    namespace
    {
        // One row of the table: an exception class and the text shown for it.
        struct ExceptionTypeText
        {
            // A reference to the object typeid returns, which lives for the whole program, so a
            // row can hold it and compare it with ==.
            const std::type_info& Type;
            // Called only when this row matches, so the language strings are consulted at that
            // moment, not when the static table is first built.
            std::function<wxString ()> Text;
        };

        // Makes a row text that looks the key up in Messages on each call. Only the pointer is
        // captured, so the key must live as long as the table, as the string literals passed here
        // do.
        std::function<wxString ()> Key (const char* key)
        {
            return [key] { return Messages[key]; };
        }

        // Makes a row text that passes the English text through wxGetTranslation on every call,
        // giving the translation for the current language, or the text itself when the catalog has
        // none.
        std::function<wxString ()> Fixed (const char* text)
        {
            return [text] { return wxString (wxGetTranslation (text)); };
        }

        // Exact types only, first match wins: a derived class never takes its base's text.
        const std::vector<ExceptionTypeText>& GetExceptionTypeTexts ()
        {
            // A function-local static, built once on the first call and shared by every later
            // lookup. Lookup is a linear scan by exact type, so an exception class with no row
            // yields an empty string, however close its base class is to a listed one.
            static const std::vector<ExceptionTypeText> texts = {
                { typeid (DriveLetterUnavailable), Key ("DRIVE_LETTER_UNAVAILABLE") },
                { typeid (EncryptedSystemRequired), Fixed ("This operation must be performed only when the system hosted on the volume is running.") },
                { typeid (EndOfInput), Fixed ("The input ended before the question was answered.") },
                { typeid (ExternalException), Key ("EXCEPTION_OCCURRED") },
                { typeid (FilesystemJournalNeedsReplay), Fixed ("The volume's filesystem cannot be mounted read-only: its journal holds changes to replay, left when the volume was not dismounted cleanly, and only a read-write mount replays them. Mount the volume once without read-only, dismount it, then mount it read-only.") },
                { typeid (FilesystemTypeNotPermitted), Key ("FILESYSTEM_TYPE_NOT_PERMITTED") },
                { typeid (HostAccessDenied), Key ("HOST_ACCESS_DENIED") },
                { typeid (InsufficientData), Fixed ("Not enough data available.") },
                { typeid (InvalidSecurityTokenKeyfilePath), Key ("INVALID_TOKEN_KEYFILE_PATH") },
                { typeid (HiddenVolumeCredentialsOpenOuterVolume), Fixed ("The password and keyfiles of the hidden volume open its outer volume, so the hidden volume could never be reached: choose others.") },
                { typeid (HigherVersionRequired), Key ("NEW_VERSION_REQUIRED") },
                { typeid (KernelCryptoServiceTestFailed), Fixed ("Kernel cryptographic service test failed. The cryptographic service of your kernel most likely does not support volumes larger than 2 TB.\n\nPossible solutions:\n- Upgrade the Linux kernel to version 2.6.33 or later.\n- Disable use of the kernel cryptographic services with the mount option 'nokernelcrypto' (-m nokernelcrypto).") },
                { typeid (KeyfilePathEmpty), Key ("ERR_KEYFILE_PATH_EMPTY") },
                { typeid (LoopDeviceSetupFailed), Fixed ("Failed to set up a loop device.") },
                { typeid (MissingArgument), Fixed ("A required argument is missing.") },
                { typeid (MissingVolumeData), Fixed ("Volume data missing.") },
                { typeid (MountOptionNotPermitted), Key ("MOUNT_OPTION_NOT_PERMITTED") },
                { typeid (MountPointNotPermitted), Key ("MOUNT_POINT_NOT_PERMITTED") },
                { typeid (MountPointRequired), Fixed ("Mount point required.") },
                { typeid (MountPointUnavailable), Fixed ("Mount point is already in use.") },
                { typeid (NoDriveLetterAvailable), Key ("NO_FREE_DRIVES") },
                { typeid (NotFileOrBlockDevice), Fixed ("This is neither a regular file nor a block device, so it cannot hold a volume.") },
                { typeid (OwnerlessFilesystemNotMounted), Fixed ("The filesystem knows no owners, and its mount with the options that give its files to you alone failed; it has not been mounted without them.") },
                { typeid (PasswordEmpty), Fixed ("No password or keyfile specified.") },
                { typeid (PasswordIncorrect), Key ("PASSWORD_WRONG") },
                { typeid (PasswordKeyfilesIncorrect), Key ("PASSWORD_OR_KEYFILE_WRONG") },
                { typeid (PasswordOrKeyboardLayoutIncorrect), [] {
                    // Starts from the same key as the PasswordKeyfilesIncorrect row and appends a
                    // separately translated note on keyboard layout, so the shared part of both
                    // texts stays identical.
                    return Messages["PASSWORD_OR_KEYFILE_WRONG"] + _("\n\nNote that pre-boot authentication passwords need to be typed in the pre-boot environment where non-US keyboard layouts are not available. Therefore, pre-boot authentication passwords must always be typed using the standard US keyboard layout (otherwise, the password will be typed incorrectly in most cases). However, note that you do NOT need a real US keyboard; you just need to change the keyboard layout in your operating system.");
                } },
                { typeid (PasswordOrMountOptionsIncorrect), [] {
                    // Uses a different key from the password rows above, followed by a note on the
                    // 'system' mount option.
                    return Messages["PASSWORD_OR_KEYFILE_OR_MODE_WRONG"] + _("\n\nNote: If you are attempting to mount a partition located on an encrypted system drive without pre-boot authentication or to mount the encrypted system partition of an operating system that is not running, you can do so with the mount option 'system' (-m system).");
                } },
                { typeid (PasswordTooLong), [] {
                    // The limit is cast to uint64 so the formatter receives a 64-bit number; if
                    // MaxSize were 128, the text would read 'Password is longer than 128
                    // characters.'
                    return wxString (StringFormatter (_("Password is longer than {0} characters."), static_cast<uint64> (VolumePassword::MaxSize)));
                } },
                { typeid (PartitionDeviceRequired), Fixed ("Partition device required.") },
                { typeid (ProtectionPasswordIncorrect), Fixed ("Incorrect password to the protected hidden volume or the hidden volume does not exist.") },
                { typeid (ProtectionPasswordKeyfilesIncorrect), Fixed ("Incorrect keyfile(s) and/or password to the protected hidden volume or the hidden volume does not exist.") },
                { typeid (RequestNotPermitted), Key ("REQUEST_NOT_PERMITTED") },
                { typeid (RootDeviceUnavailable), Key ("NODRIVER") },
                { typeid (SecurityTokenKeyfileAlreadyExists), Key ("TOKEN_KEYFILE_ALREADY_EXISTS") },
                { typeid (SecurityTokenKeyfileNotFound), Key ("TOKEN_KEYFILE_NOT_FOUND") },
                { typeid (SecurityTokenLibraryNotInitialized), Key ("PKCS11_MODULE_INIT_FAILED") },
                { typeid (StringConversionFailed), Fixed ("Invalid characters encountered.") },
                { typeid (StringFormatterException), Fixed ("Error while parsing formatted string.") },
                { typeid (TemporaryDirectoryFailure), Fixed ("Failed to create a file or directory in a temporary directory.\n\nPlease make sure that the temporary directory exists, its security permissions allow you to access it, and there is sufficient disk space.") },
                { typeid (UnportablePassword), Key ("UNSUPPORTED_CHARS_IN_PWD") },
                { typeid (NextDeprecated), Fixed ("In the next version of Varnholde, those archives won't be allowed. Please reencrypt your data with a newer container.") },
                { typeid (OlderVersionRequired), Fixed ("The archive you are trying to open is no longer supported. Please open it in an previous version of Varnholde and reencrypt the data in a new container.") },
                { typeid (UnsupportedSectorSize), Key ("SECTOR_SIZE_UNSUPPORTED") },
                { typeid (UnsupportedSectorSizeHiddenVolumeProtection), Fixed ("Error: The drive uses a sector size other than 512 bytes.\n\nDue to limitations of components available on your platform, outer volumes hosted on the drive cannot be mounted using hidden volume protection.\n\nPossible solutions:\n- Use a drive with 512-byte sectors.\n- Create a file-hosted volume (container) on the drive.\n- Backup the contents of the hidden volume and then update the outer volume.") },
                { typeid (UnsupportedSectorSizeNoKernelCrypto), Fixed ("Error: The drive uses a sector size other than 512 bytes.\n\nDue to limitations of components available on your platform, partition/device-hosted volumes on the drive can only be mounted using kernel cryptographic services.\n\nPossible solutions:\n- Enable use of the kernel cryptographic services (mount without the mount option 'nokernelcrypto').\n- Use a drive with 512-byte sectors.\n- Create a file-hosted volume (container) on the drive.") },
                { typeid (VolumeAlreadyMounted), Key ("VOL_ALREADY_MOUNTED") },
                { typeid (VolumeEncryptionNotCompleted), Key ("ERR_ENCRYPTION_NOT_COMPLETED") },
                { typeid (VolumeHostInUse), Fixed ("The host file/device is already in use: a mounted volume or a program holds it."
                    " Dismount the volume (-d) or close the program, then try again.") },
                { typeid (VolumeHoldsNoFilesystem), Fixed ("The volume holds no filesystem: a creation of it that was interrupted may have left it so,"
                    " or a header restored from the backup of another volume. If its header may have been restored, restore the right header"
                    " backup first (--restore-headers): that brings the data back. Creating the volume again destroys all the data it holds."
                    " Mount it with --filesystem=none to reach its device.") },
                { typeid (VolumeInUseElsewhere), Fixed ("The volume is in use in another mount namespace and has been left mounted as it was; --force dismounts it there as well.") },
                { typeid (VolumeNotMounted), Fixed ("No such volume is mounted.") },
                { typeid (VolumeOfAnotherUser), Key ("VOLUME_OF_ANOTHER_USER") },
                { typeid (VolumeSlotUnavailable), Fixed ("Volume slot unavailable.") },
                { typeid (VolumeStillHeld), Fixed ("The volume has not been dismounted completely, as it is still in use.") }
            };
            // Returns a reference to the static, so callers never copy the rows.
            return texts;
        }
    }

    wxString UserInterface::ExceptionToMessage (const std::exception& ex) const
    {
        wxString message;

        // Only the program's own exception hierarchy carries a subject and can map to a table
        // text; other exceptions go straight to the generic forms below.
        const Exception* programException = dynamic_cast<const Exception*> (&ex);
        if (programException)
        {
            message = ExceptionToString (*programException);

            // A system exception adds the operating system's own error text after the mapped text,
            // separated by a blank line, with trailing whitespace trimmed.
            const SystemException* systemException = dynamic_cast<const SystemException*> (&ex);
            if (systemException)
            {
                if (!message.empty())
                    message += L"\n\n";

                message += wxString (systemException->GetSystemText()).Trim (true);
            }

            // An empty message here means the type has no table row and no system text, so the
            // exception falls through to the type-name form rather than showing a bare subject.
            if (!message.empty())
            {
                const std::wstring& subject = programException->GetSubject();
                if (!subject.empty())
                {
                    // The subject, such as a path, goes on its own line after a colon: 'Mount
                    // point is already in use.' with subject /mnt/a becomes 'Mount point is
                    // already in use:' followed by '/mnt/a' on the next line; a text that already
                    // ends in ':' only gets the newline.
                    message.Trim (true);
                    if (message.EndsWith (L"."))
                        message.RemoveLast();
                    message += message.EndsWith (L":") ? L"\n" : L":\n";
                    message += subject;
                }

                // EIO reports an input/output error from the device, so the hardware-error note is
                // appended after everything else.
                if (systemException && systemException->GetErrorCode() == EIO)
                    message += L"\n\n" + Messages["ERR_HARDWARE_ERROR"];

                return message;
            }
        }

        // std::bad_alloc gets a fixed text instead of its implementation-defined what() string.
        if (dynamic_cast<const std::bad_alloc*> (&ex))
            return _("Out of memory.");

        // The last resort is the type name and what(). The program's namespace prefix is cut
        // wherever it occurs, so a class Foo in that namespace reads 'Foo at ' followed by what();
        // names outside the namespace stay whole.
        std::string typeName = StringConverter::GetTypeName (typeid (ex));
        const std::string namespacePrefix = "Varnholde::";
        const size_t namespacePosition = typeName.find (namespacePrefix);
        if (namespacePosition != std::string::npos)
            typeName = typeName.substr (namespacePosition + namespacePrefix.size());

        return StringConverter::ToWide (typeName) + L" at " + StringConverter::ToWide (ex.what());
    }

    wxString UserInterface::ExceptionToString (const Exception& ex) const
    {
        // An ErrorMessage already holds the complete text, built by the code that threw it, so no
        // table lookup is done for it.
        if (const ErrorMessage* errorMessage = dynamic_cast<const ErrorMessage*> (&ex))
            return errorMessage->MessageText;

        // A failed external command is described by what it wrote to its error output. An
        // elevation failure gets its own leading sentence, joined with ': ' when there is output
        // and with '. ' when the output is blank after trimming.
        if (const ExecutedProcessFailed* processFailed = dynamic_cast<const ExecutedProcessFailed*> (&ex))
        {
            wxString message;
            if (dynamic_cast<const ElevationFailed*> (&ex))
            {
                message = _("Failed to obtain administrator privileges");
                message += StringConverter::Trim (processFailed->GetErrorOutput()).empty() ? L". " : L": ";
            }

            message += StringConverter::ToWide (processFailed->GetErrorOutput());

            // Trailing whitespace, such as the command's final newline, is trimmed. The message is
            // empty only when the failure is not an elevation and the command wrote nothing; then
            // the command and exit code are shown, e.g. 'Command "mount" returned error 32.'
            if (!message.empty())
            {
                message.Trim (true);
                return message;
            }

            return StringFormatter (_("Command \"{0}\" returned error {1}."),
                StringConverter::ToWide (processFailed->GetCommand()), processFailed->GetExitCode());
        }

        if (dynamic_cast<const PasswordException*> (&ex))
        {
            // Password failures take the table text for their exact type and may add a note on
            // hidden keyfiles.
            wxString message = ExceptionTypeToString (typeid (ex));

            // Keyfile::HiddenFileSkipped is a static flag; it is read and cleared before use, so
            // the note appears once each time the flag is set and a stale flag never attaches to a
            // later, unrelated failure.
            const bool hiddenFileSkipped = Keyfile::HiddenFileSkipped;
            Keyfile::HiddenFileSkipped = false;
            if (hiddenFileSkipped)
                message += _("\n\nWarning: Hidden files are present in a keyfile path. If you need to use them as keyfiles, remove the leading dot from their filenames. Hidden files are visible only if enabled in system options.");

            return message;
        }

        // Token errors are described by their error-code name; a name that is itself a key in
        // Messages gets that text.
        if (const Pkcs11Exception* tokenException = dynamic_cast<const Pkcs11Exception*> (&ex))
        {
            std::string errorCodeName = tokenException->GetErrorCodeName();

            if (Messages.Exists (errorCodeName))
                return Messages[errorCodeName];

            // Otherwise a 'CKR_' prefix is dropped and underscores become spaces, so
            // CKR_PIN_INCORRECT is shown as 'PIN INCORRECT' under the generic security-token
            // heading. Names without the prefix are shown unchanged.
            if (errorCodeName.compare (0, 4, "CKR_") == 0)
            {
                errorCodeName = errorCodeName.substr (4);
                for (char& character : errorCodeName)
                {
                    if (character == '_')
                        character = ' ';
                }
            }

            return Messages["SECURITY_TOKEN_ERROR"] + L":\n\n" + StringConverter::ToWide (errorCodeName);
        }

        // Every other program exception is looked up by its exact dynamic type; with no matching
        // row the result is empty.
        return ExceptionTypeToString (typeid (ex));
    }

    wxString UserInterface::ExceptionTypeToString (const std::type_info& ex) const
    {
        // Compares type_info objects for equality instead of using dynamic_cast, so only the exact
        // class matches; a row's Text is run only for the match.
        for (const ExceptionTypeText& row : GetExceptionTypeTexts())
        {
            if (row.Type == ex)
                return row.Text();
        }

        // An empty string tells ExceptionToMessage that nothing is mapped, unless a system text is
        // added there.
        return wxString();
    }
}
