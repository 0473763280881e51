#include "main/terminal/TextUserInterface.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include <wx/intl.h>

#include "core/Core.h"
#include "core/system/RandomNumberGenerator.h"
#include "main/application/DeferredTermination.h"
#include "main/backup/HeaderCommandVolume.h"
#include "main/commandline/CommandLineInterface.h"
#include "main/texts/LanguageStrings.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/File.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "main/terminal/OpenAskingAgain.h"
#include "volume/HeaderRestoreCheck.h"
#include "volume/VolumeLayout.h"

namespace Varnholde
{
    namespace
    {
        const uint64 LegacyBackupFileSize = 2 * 512;
        const uint64 CurrentBackupFileSize = 2 * 65536;

        // Opens a header backup file to restore from: a regular file (a FIFO
        // would hold the open for ever) of a backup's size. Returns its size.
        uint64 OpenBackupFile (File& backupFile, const FilePath& path)
        {
            struct stat status;
            if (stat (std::string (path).c_str(), &status) == -1)
                throw SystemException (SRC_POS, path);
            if (!S_ISREG (status.st_mode))
                throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" is not a regular file, so it holds no header backup."), std::wstring (path)));

            backupFile.Open (path, File::FileOpenMode::ExistingReadOnly);
            const uint64 backupSize = backupFile.Length();
            if (backupSize != LegacyBackupFileSize && backupSize != CurrentBackupFileSize)
                throw ErrorMessage (SRC_POS, Messages["HEADER_BACKUP_SIZE_INCORRECT"]);
            return backupSize;
        }

        // The backup file to restore from, of the command line, or asked
        // until one opens as a backup file. Returns its size.
        uint64 TakeOrAskBackupFile (const TextUserInterface& userInterface, File& backupFile)
        {
            if (ParsedCommandLine->HeaderBackupFile)
                return OpenBackupFile (backupFile, *ParsedCommandLine->HeaderBackupFile);

            if (userInterface.GetPreferences().NonInteractive)
                throw MissingArgument (SRC_POS, L"BACKUP_FILE");

            userInterface.ShowString (L"\n");
            uint64 backupSize = 0;
            while (true)
            {
                const FilePath backupPath = userInterface.AskFilePath();
                if (std::wstring (backupPath).empty())
                    throw UserAbort (SRC_POS);
                if (userInterface.AcceptsTypedValue ([&] { backupSize = OpenBackupFile (backupFile, backupPath); }))
                    return backupSize;
            }
        }

        void SeekToHeaderOffset (const File& file, int offset)
        {
            if (offset >= 0)
                file.SeekAt (static_cast<uint64> (offset));
            else
                file.SeekEnd (offset);
        }

        bool IsLegacyLayout (const VolumeLayout& layout)
        {
            return dynamic_cast<const VolumeLayoutV1Normal*> (&layout) || dynamic_cast<const VolumeLayoutV1Hidden*> (&layout);
        }

        // The volume's header replaced by its embedded backup, under a new salt.
        void RestoreFromEmbeddedBackup (const TextUserInterface& userInterface, const SharedPtr<VolumePath>& volumePath)
        {
            MountOptions record;
            record.Path = volumePath;

            const SharedPtr<Volume> volume = OpenVolumeInAttempts (userInterface, record, wxEmptyString, CredentialsOfVolume(), L"-p, --password",
                false, VolumeType::Unknown, true);
            const SharedPtr<VolumeLayout> layout = volume->GetLayout();
            if (IsLegacyLayout (*layout))
                throw ErrorMessage (SRC_POS, Messages["VOLUME_HAS_NO_BACKUP_HEADER"]);

            RandomNumberGenerator::Start();
            userInterface.AddUserDataToPool();

            SecureBuffer newHeader (layout->GetHeaderSize());
            Core->ReEncryptVolumeHeaderWithNewSalt (newHeader, volume->GetHeader(), record.Password, record.Keyfiles);

            const SharedPtr<File> host = volume->GetFile();
            SeekToHeaderOffset (*host, layout->GetHeaderOffset());
            host->Write (newHeader);
            host->Flush();
        }

        // The layout whose header in the backup file opens with the record's
        // password and keyfiles; PasswordIncorrect when none does.
        SharedPtr<VolumeLayout> DecryptBackupHeader (const File& backupFile, bool legacyBackup, const MountOptions& record,
            SharedPtr<VolumePassword>& passwordKey)
        {
            for (const SharedPtr<VolumeLayout>& candidate : VolumeLayout::GetAvailableLayouts (VolumeType::Unknown))
            {
                if (candidate->HasDriveHeader() || IsLegacyLayout (*candidate) != legacyBackup)
                    continue;

                const size_t headerSize = candidate->GetHeaderSize();
                SecureBuffer headerBuffer (headerSize);
                backupFile.ReadAt (headerBuffer, candidate->GetType() == VolumeType::Hidden ? headerSize : 0);

                passwordKey = Keyfile::ApplyListToPassword (record.Keyfiles, record.Password);
                if (candidate->GetHeader()->Decrypt (headerBuffer, *passwordKey, candidate->GetSupportedKeyDerivationFunctions(),
                    candidate->GetSupportedEncryptionAlgorithms(), candidate->GetSupportedEncryptionModes()))
                {
                    return candidate;
                }
            }

            throw PasswordIncorrect (SRC_POS);
        }

        // The layout whose header in the backup file opens with the password
        // and keyfiles asked into the record; a wrong one is told and asked again.
        // The password with its keyfiles applied is kept for the checks of the host.
        SharedPtr<VolumeLayout> DecryptBackupFileHeader (const TextUserInterface& userInterface, const File& backupFile, bool legacyBackup,
            MountOptions& record, SharedPtr<VolumePassword>& passwordKey)
        {
            CredentialAttempts attempts (userInterface, CredentialsOfVolume(), L"-p, --password");
            return OpenAskingAgain<SharedPtr<VolumeLayout>> (
                [&] { attempts.Next (record, L"\n" + Messages["ENTER_HEADER_BACKUP_PASSWORD"]); },
                [&] { return DecryptBackupHeader (backupFile, legacyBackup, record, passwordKey); },
                [&] (const PasswordException& failure)
                {
                    attempts.Failed (failure);
                    userInterface.ShowWarning (failure);
                    return SharedPtr<VolumeLayout>();
                });
        }

        // A backup is restored only over the volume it was made of, as far as
        // the host can tell: a mismatch ends the command, and a backup that
        // nothing confirms is restored only when the user says so. False
        // when the user declines.
        bool ConfirmBackupBelongs (const TextUserInterface& userInterface, const File& host, const VolumePath& volumePath, VolumeLayout& layout,
            const VolumePassword& passwordKey)
        {
            const std::wstring path = volumePath;
            switch (HeaderRestoreCheck::Judge (host, volumePath.IsDevice(), layout, passwordKey))
            {
            case HeaderRestoreCheck::Verdict::Belongs:
                return true;

            case HeaderRestoreCheck::Verdict::OtherSectorSize:
                throw ErrorMessage (SRC_POS, StringFormatter (_("The header backup is of a volume with sectors of {0} bytes, and those of \"{1}\" "
                    "are of {2} bytes, so it is of another volume and nothing was written."), layout.GetHeader()->GetSectorSize(), path,
                    host.GetDeviceSectorSize()));

            case HeaderRestoreCheck::Verdict::OtherSize:
                throw ErrorMessage (SRC_POS, StringFormatter (_("The header backup is of a volume of another size or layout than \"{0}\", "
                    "so it is of another volume and nothing was written."), path));

            case HeaderRestoreCheck::Verdict::OtherMasterKey:
                throw ErrorMessage (SRC_POS, StringFormatter (_("The header of \"{0}\" opens with this password but holds another master key "
                    "than the header backup, so the backup is of another volume and nothing was written."), path));

            case HeaderRestoreCheck::Verdict::Unconfirmed:
                break;
            }

            const wxString unconfirmed = StringFormatter (_("Nothing shows that this header backup is of \"{0}\": no header of the volume opens "
                "with its password and no filesystem shows under its key, and the header of another volume would make this volume's data "
                "unreadable."), path);
            if (userInterface.GetPreferences().NonInteractive)
            {
                if (!ParsedCommandLine->Force)
                    throw ErrorMessage (SRC_POS, StringFormatter (_("Nothing shows that this header backup is of \"{0}\" (no header of the "
                        "volume opens with its password and no filesystem shows under its key), so nothing was written; --force restores it "
                        "all the same."), path));
                userInterface.ShowWarning (unconfirmed);
                return true;
            }

            userInterface.ShowWarning (unconfirmed);
            return userInterface.AskYesNo (_("Restore the header from this backup all the same?"), false, true);
        }

        // The header of a backup file, under new salts, over the volume's
        // header and, where the layout keeps one, its embedded backup. False
        // when the user declines the restore of a backup nothing confirms.
        bool RestoreFromBackupFile (const TextUserInterface& userInterface, const VolumePath& volumePath)
        {
            File backupFile;
            const uint64 backupSize = TakeOrAskBackupFile (userInterface, backupFile);

            MountOptions record;
            SharedPtr<VolumePassword> passwordKey;
            const SharedPtr<VolumeLayout> layout = DecryptBackupFileHeader (userInterface, backupFile, backupSize == LegacyBackupFileSize, record,
                passwordKey);

            // Held as a mount holds it: a volume mounted anywhere, in another
            // mount namespace too, is not written under its server.
            File host;
            Volume::OpenHostExclusively (host, FilesystemPath (std::wstring (volumePath)), File::FileOpenMode::ExistingReadWrite,
                File::FileOpenFlags::PreserveTimestamps);

            if (!ConfirmBackupBelongs (userInterface, host, volumePath, *layout, *passwordKey))
                return false;

            RandomNumberGenerator::Start();
            userInterface.AddUserDataToPool();

            // Both header copies are restored, or the embedded one would go
            // on opening with what the restore undoes: a termination asked
            // for meanwhile waits, and the outcome is told before the
            // program ends.
            DeferredTermination deferral;

            SecureBuffer newHeader (layout->GetHeaderSize());
            Core->ReEncryptVolumeHeaderWithNewSalt (newHeader, layout->GetHeader(), record.Password, record.Keyfiles);
            SeekToHeaderOffset (host, layout->GetHeaderOffset());
            host.Write (newHeader);

            if (layout->HasBackupHeader())
            {
                // A salt of its own for the embedded copy.
                Core->ReEncryptVolumeHeaderWithNewSalt (newHeader, layout->GetHeader(), record.Password, record.Keyfiles);
                SeekToHeaderOffset (host, layout->GetBackupHeaderOffset());
                host.Write (newHeader);
            }
            host.Flush();
            return true;
        }
    }

    void TextUserInterface::RestoreVolumeHeaders (SharedPtr<VolumePath> volumePath) const
    {
        volumePath = TakeOrAskVolumePath (*this, volumePath);

        // The volume's own server would go on with the header it read at
        // mount time and could write over the restored one.
        if (Core->IsVolumeMounted (*volumePath))
            throw ErrorMessage (SRC_POS, _("The volume is mounted. Dismount it before restoring its header."));

        // A script restores from the file it names, else from the embedded backup.
        const bool interactive = !GetPreferences().NonInteractive;
        int source = ParsedCommandLine->HeaderBackupFile ? 2 : 1;
        if (interactive)
        {
            ShowInfo (Messages["HEADER_RESTORE_EXTERNAL_INTERNAL"]);
            ShowInfo (L"\n1) " + Messages["HEADER_RESTORE_INTERNAL"]);
            ShowInfo (L"2) " + Messages["HEADER_RESTORE_EXTERNAL"] + L"\n");
            source = AskSelection (2);
        }

        switch (source)
        {
        case 1:
            RestoreFromEmbeddedBackup (*this, volumePath);
            break;

        case 2:
            if (interactive && !AskYesNo (L"\n\n" + FormatWithVolumePath ("CONFIRM_VOL_HEADER_RESTORE", *volumePath), true, true))
                throw UserAbort (SRC_POS);

            if (!RestoreFromBackupFile (*this, *volumePath))
                throw UserAbort (SRC_POS);
            break;

        default:
            throw UserAbort (SRC_POS);
        }

        ShowString (L"\n");
        ShowInfo ("VOL_HEADER_RESTORED");
    }
}
