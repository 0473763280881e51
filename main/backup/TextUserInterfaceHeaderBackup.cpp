#include "main/terminal/TextUserInterface.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include <wx/intl.h>

#include "core/Core.h"
#include "core/system/RandomNumberGenerator.h"
#include "main/commandline/CommandLineInterface.h"
#include "main/texts/LanguageStrings.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/File.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "volume/HeaderRestoreCheck.h"
#include "volume/VolumeExceptions.h"
#include "volume/VolumeLayout.h"

namespace Varnholde
{
    namespace
    {
        const uint64 LegacyBackupFileSize = 2 * 512;
        const uint64 CurrentBackupFileSize = 2 * 65536;

        SharedPtr<VolumePath> TakeOrAskVolumePath (const TextUserInterface& userInterface, SharedPtr<VolumePath> volumePath)
        {
            if (!volumePath && userInterface.GetPreferences().NonInteractive)
                throw MissingArgument (SRC_POS, L"VOLUME_PATH");

            if (!volumePath)
                volumePath = userInterface.AskVolumePath();

            if (!volumePath || volumePath->IsEmpty())
                throw UserAbort (SRC_POS);

            return volumePath;
        }

        // The password and keyfiles the command line gives for a volume.
        struct GivenCredentials
        {
            SharedPtr<VolumePassword> Password;
            SharedPtr<KeyfileList> Keyfiles;

            bool Any () const { return Password || Keyfiles; }
        };

        GivenCredentials CredentialsOfVolume ()
        {
            return GivenCredentials { ParsedCommandLine->Password, ParsedCommandLine->Keyfiles };
        }

        GivenCredentials CredentialsOfHiddenVolume ()
        {
            const MountOptions& options = ParsedCommandLine->RequestedMountOptions;
            return GivenCredentials { options.ProtectionPassword, options.ProtectionKeyfiles };
        }

        // The first attempt takes the password the command line gives, the
        // next ones ask; keyfiles given are used in every attempt. A script
        // gets no next attempt, and without a password or keyfile on the
        // command line not even a first.
        class CredentialAttempts
        {
        public:
            CredentialAttempts (const TextUserInterface& userInterface, const GivenCredentials& given, const wchar_t* passwordOption)
                : Interface (userInterface), Given (given), NonInteractive (userInterface.GetPreferences().NonInteractive),
                PasswordGiven (NonInteractive ? given.Any() : bool (given.Password))
            {
                if (NonInteractive && !Given.Any())
                    throw MissingArgument (SRC_POS, passwordOption);
            }

            void Next (MountOptions& record, const wxString& passwordMessage)
            {
                if (PasswordGiven)
                    record.Password = Given.Password ? Given.Password : SharedPtr<VolumePassword> (new VolumePassword);
                else
                    record.Password = Interface.AskPassword (passwordMessage);
                PasswordGiven = false;

                if (Given.Keyfiles)
                    record.Keyfiles = Given.Keyfiles;
                else
                    record.Keyfiles = NonInteractive ? SharedPtr<KeyfileList> (new KeyfileList) : Interface.AskKeyfiles();
            }

            // After a wrong password: shown and asked again, or the end of a script.
            void Failed (const PasswordException& failure) const
            {
                if (NonInteractive)
                    failure.Throw();
            }

        private:
            const TextUserInterface& Interface;
            const GivenCredentials Given;
            const bool NonInteractive;
            bool PasswordGiven;
        };

        // Asks password and keyfiles until the volume opens; a wrong one is
        // shown and asked again, every other failure ends the command.
        SharedPtr<Volume> OpenVolumeInAttempts (const TextUserInterface& userInterface, MountOptions& record, const wxString& passwordMessage,
            const GivenCredentials& given, const wchar_t* passwordOption, bool sharedAccessAllowed, VolumeType::Enum volumeType, bool useBackupHeaders)
        {
            UserInterface::CheckVolumeHost (*record.Path);

            CredentialAttempts attempts (userInterface, given, passwordOption);
            while (true)
            {
                if (!userInterface.GetPreferences().NonInteractive)
                    userInterface.ShowString (L"\n");
                attempts.Next (record, passwordMessage);

                try
                {
                    return Core->OpenVolume (record.Path, record.PreserveTimestamps, record.Password, record.Keyfiles, record.Protection,
                        record.ProtectionPassword, record.ProtectionKeyfiles, sharedAccessAllowed, volumeType, useBackupHeaders, false);
                }
                catch (const PasswordException& e)
                {
                    attempts.Failed (e);
                    userInterface.ShowInfo (e);
                }
            }
        }

        // The backup file of the command line, judged before anything is
        // asked; null when it is to be asked.
        std::unique_ptr<OutputFile> TakeGivenBackupFile (const TextUserInterface& userInterface, const struct stat* volumeStatus)
        {
            if (ParsedCommandLine->HeaderBackupFile)
                return std::unique_ptr<OutputFile> (new OutputFile (*ParsedCommandLine->HeaderBackupFile, volumeStatus));

            if (userInterface.GetPreferences().NonInteractive)
                throw MissingArgument (SRC_POS, L"BACKUP_FILE");
            return std::unique_ptr<OutputFile>();
        }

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

        // A header backup replaces only a file that can be an earlier one:
        // anything of another length may be a volume or other data.
        void CheckReplacesOnlyABackup (const FilePath& path, uint64 existingSize, uint64 backupSize)
        {
            if (existingSize != backupSize)
                throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" is a file of {1} bytes, not a header backup of {2} bytes: it may be "
                    "a volume or other data, so it is not replaced. Choose another file."), std::wstring (path), existingSize, backupSize));
        }

        void CheckReplacesOnlyABackup (const OutputFile& file, uint64 backupSize)
        {
            if (file.Exists())
                CheckReplacesOnlyABackup (file.GetPath(), file.GetExistingSize(), backupSize);
        }

        // A language text with a "%hs" for the volume path.
        wxString FormatWithVolumePath (const char* languageStringKey, const VolumePath& volumePath)
        {
            wxString format = Messages[languageStringKey];
            format.Replace (L"%hs", L"%s");
            return wxString::Format (format, wxString (std::wstring (volumePath)));
        }

        void SeekToHeaderOffset (const File& file, int offset)
        {
            if (offset >= 0)
                file.SeekAt (static_cast<uint64> (offset));
            else
                file.SeekEnd (offset);
        }

        bool LayoutsPair (const VolumeLayout& normal, const VolumeLayout& hidden)
        {
            if (dynamic_cast<const VolumeLayoutV1Normal*> (&normal))
                return dynamic_cast<const VolumeLayoutV1Hidden*> (&hidden) != nullptr;
            if (dynamic_cast<const VolumeLayoutV2Normal*> (&normal))
                return dynamic_cast<const VolumeLayoutV2Hidden*> (&hidden) != nullptr;
            return false;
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

        // The layout whose header in the backup file opens with the password
        // and keyfiles asked into the record; a wrong one is told and asked again.
        // The password with its keyfiles applied is kept for the checks of the host.
        SharedPtr<VolumeLayout> DecryptBackupFileHeader (const TextUserInterface& userInterface, const File& backupFile, bool legacyBackup,
            MountOptions& record, SharedPtr<VolumePassword>& passwordKey)
        {
            CredentialAttempts attempts (userInterface, CredentialsOfVolume(), L"-p, --password");
            while (true)
            {
                attempts.Next (record, L"\n" + Messages["ENTER_HEADER_BACKUP_PASSWORD"]);

                try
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
                catch (const PasswordException& e)
                {
                    attempts.Failed (e);
                    userInterface.ShowWarning (e);
                }
            }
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

    void TextUserInterface::BackupVolumeHeaders (SharedPtr<VolumePath> volumePath) const
    {
        volumePath = TakeOrAskVolumePath (*this, volumePath);
        const bool interactive = !GetPreferences().NonInteractive;

        // The backup never replaces the volume it is made of, by any name.
        struct stat volumeStatus;
        const bool volumeFound = stat (StringConverter::ToSingle (std::wstring (*volumePath)).c_str(), &volumeStatus) == 0;
        std::unique_ptr<OutputFile> backupFile = TakeGivenBackupFile (*this, volumeFound ? &volumeStatus : nullptr);

        if (interactive)
            ShowInfo ("EXTERNAL_VOL_HEADER_BAK_FIRST_INFO");

        MountOptions normalRecord;
        MountOptions hiddenRecord;
        normalRecord.Path = volumePath;
        hiddenRecord.Path = volumePath;

        const SharedPtr<Volume> normalVolume = OpenVolumeInAttempts (*this, normalRecord, Messages["ENTER_NORMAL_VOL_PASSWORD"],
            CredentialsOfVolume(), L"-p, --password", true, VolumeType::Normal, normalRecord.UseBackupHeaders);
        const size_t headerSize = normalVolume->GetLayout()->GetHeaderSize();
        const uint64 backupSize = 2 * static_cast<uint64> (headerSize);
        if (backupFile)
            CheckReplacesOnlyABackup (*backupFile, backupSize);

        // A script names the hidden volume by its password or keyfiles.
        const bool hiddenVolumeGiven = CredentialsOfHiddenVolume().Any();
        SharedPtr<Volume> hiddenVolume;
        if (interactive ? AskYesNo (L"\n" + Messages["DOES_VOLUME_CONTAIN_HIDDEN"]) : hiddenVolumeGiven)
        {
            hiddenVolume = OpenVolumeInAttempts (*this, hiddenRecord, Messages["ENTER_HIDDEN_VOL_PASSWORD"],
                CredentialsOfHiddenVolume(), L"--protection-password", true, VolumeType::Hidden, hiddenRecord.UseBackupHeaders);

            if (!LayoutsPair (*normalVolume->GetLayout(), *hiddenVolume->GetLayout()))
                throw ErrorMessage (SRC_POS, _("The hidden volume is of another volume format than its outer volume; their headers cannot be backed up together."));
        }

        // Declined, like every other question of this kind, ends with status 1.
        if (interactive && !AskYesNo (L"\n" + FormatWithVolumePath ("CONFIRM_VOL_HEADER_BAK", *volumePath) + L"\n", true))
            throw UserAbort (SRC_POS);

        if (!backupFile)
        {
            ShowString (L"\n");
            while (!backupFile)
            {
                backupFile = AskOutputFile (volumeFound ? &volumeStatus : nullptr);
                if (!backupFile)
                    throw UserAbort (SRC_POS);
                if (!AcceptsTypedValue ([&] { CheckReplacesOnlyABackup (*backupFile, backupSize); }))
                    backupFile.reset();
            }
        }
        ConfirmOutputFileReplacement (*backupFile, true);

        RandomNumberGenerator::Start();
        AddUserDataToPool();

        // Both blocks are made before the file is touched, so a failure or
        // an interruption leaves an earlier backup as it was.
        SecureBuffer backup (2 * headerSize);
        const BufferPtr normalBlock = backup.GetRange (0, headerSize);
        const BufferPtr hiddenBlock = backup.GetRange (headerSize, headerSize);

        Core->ReEncryptVolumeHeaderWithNewSalt (normalBlock, normalVolume->GetHeader(), normalRecord.Password, normalRecord.Keyfiles);

        if (hiddenVolume)
        {
            Core->ReEncryptVolumeHeaderWithNewSalt (hiddenBlock, hiddenVolume->GetHeader(), hiddenRecord.Password, hiddenRecord.Keyfiles);
        }
        else
        {
            // Under a throwaway key the block cannot be told from a header.
            hiddenBlock.CopyFrom (normalBlock);
            const SharedPtr<EncryptionAlgorithm> algorithm = normalVolume->GetEncryptionAlgorithm();
            Core->RandomizeEncryptionAlgorithmKey (algorithm);
            algorithm->Encrypt (hiddenBlock);
        }

        // An existing file is held as a mount holds its host while it is
        // replaced: a mounted volume's container is not replaced under it.
        File replaced;
        if (backupFile->Exists())
        {
            Volume::OpenHostExclusively (replaced, backupFile->GetPath(), File::FileOpenMode::ExistingReadOnly, File::FileOpenFlags::NoFlags);
            CheckReplacesOnlyABackup (backupFile->GetPath(), replaced.Length(), backupSize);
        }

        backupFile->Write (backup);

        ShowString (L"\n");
        ShowInfo ("VOL_HEADER_BACKED_UP");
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
