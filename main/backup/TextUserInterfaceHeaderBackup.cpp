#include "main/terminal/TextUserInterface.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include <wx/intl.h>

#include "core/Core.h"
#include "core/system/RandomNumberGenerator.h"
#include "main/backup/HeaderCommandVolume.h"
#include "main/commandline/CommandLineInterface.h"
#include "main/texts/LanguageStrings.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/File.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "volume/VolumeLayout.h"

namespace Varnholde
{
    namespace
    {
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

        bool LayoutsPair (const VolumeLayout& normal, const VolumeLayout& hidden)
        {
            if (dynamic_cast<const VolumeLayoutV1Normal*> (&normal))
                return dynamic_cast<const VolumeLayoutV1Hidden*> (&hidden) != nullptr;
            if (dynamic_cast<const VolumeLayoutV2Normal*> (&normal))
                return dynamic_cast<const VolumeLayoutV2Hidden*> (&hidden) != nullptr;
            return false;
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
}
