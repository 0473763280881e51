/*
 * Gathers every choice a new volume needs (type, path, size, algorithms, filesystem, password and
 * keyfiles) and asks for each missing one, unless preferences say non-interactive. In that case it
 * falls back to defaults or throws MissingArgument. Sizes are checked against limits from the
 * layout and, for a hidden volume, from the host. It then starts VolumeCreator, polls its progress
 * every 100 ms until it stops, checks its result, and hands the options to FormatCreatedVolume.
 */
#include "main/TextUserInterface.h"

#include <limits>
#include <string>

#include <wx/intl.h>
#include <wx/time.h>

#include "core/Core.h"
#include "core/RandomNumberGenerator.h"
#include "core/VolumeCreator.h"
#include "main/LanguageStrings.h"
#include "main/ProgressDisplay.h"
#include "main/StringFormatter.h"
#include "main/UserInterfaceException.h"
#include "platform/File.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/Thread.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/Hash.h"
#include "volume/Pkcs5Kdf.h"
#include "volume/VolumeLayout.h"

namespace Varnholde
{
    namespace
    {
        // Sizes in bytes; CreateVolume uses them as the lower limits of the volume or its host,
        // and uses HiddenVolumeReserve to lower the hidden maximum.
        const uint64 MinNormalVolumeSize = 0x49000;
        const uint64 MinHiddenVolumeSize = 0xA000;
        const uint64 MinHiddenHostSize = 0x55000;
        // Room the outer volume keeps behind the hidden one.
        const uint64 HiddenVolumeReserve = 0x9000;
        const uint64 MinFatDataSize = 0x9000;

        // A size too close to 2^64 to be rounded stays as it is: it is beyond
        // every maximum, and must not wrap to a small one.
        uint64 RoundUpToSector (uint64 size, uint32 sectorSize)
        {
            const uint64 remainder = size % sectorSize;
            if (remainder == 0 || size > std::numeric_limits<uint64>::max() - sectorSize)
                return size;
            return size + sectorSize - remainder;
        }

        // Non-deprecated entries, numbered from 1; returns the chosen one.
        template <class AlgorithmList>
        typename AlgorithmList::value_type AskAlgorithm (const TextUserInterface& ui, const AlgorithmList& algorithms)
        {
            // The displayed numbers count only the offered entries, so a deprecated entry shifts
            // no numbers.
            AlgorithmList offered;
            for (const typename AlgorithmList::value_type& algorithm : algorithms)
            {
                if (algorithm->IsDeprecated())
                    continue;

                offered.push_back (algorithm);
                ui.ShowString (StringFormatter (L" {0}) {1}\n", static_cast<uint64> (offered.size()), algorithm->GetName()));
            }

            // The answer is taken as 1-based, with 1 as the default.
            int selection = ui.AskSelection (static_cast<int> (offered.size()), 1);
            typename AlgorithmList::const_iterator chosen = offered.begin();
            // Example: selection 3 advances the iterator twice and picks the third offered entry.
            while (--selection > 0)
                ++chosen;
            return *chosen;
        }

        // One answer to the size question: the size in bytes, or 0 when the
        // answer is no number or outside the limits (which are shown).
        uint64 AskVolumeSize (const TextUserInterface& ui, bool hidden, uint32 sectorSize, uint64 minSize, uint64 maxSize)
        {
            std::wstring answer = ui.AskString (hidden
                ? _("\nEnter hidden volume size (sizeK/size[M]/sizeG): ")
                : _("\nEnter volume size (sizeK/size[M]/sizeG): "));

            // An answer with no unit letter counts in MiB.
            uint64 multiplier = 1024 * 1024;
            // Only the first matching letter in this order counts, K before M before G, wherever
            // it stands in the answer.
            if (answer.find (L'K') != std::wstring::npos)
                multiplier = 1024;
            else if (answer.find (L'M') != std::wstring::npos)
                multiplier = 1024 * 1024;
            else if (answer.find (L'G') != std::wstring::npos)
                multiplier = 1024 * 1024 * 1024;

            // With any unit letter present, the last character is dropped, so "200M" leaves "200"
            // for the conversion.
            if (answer.find_first_of (L"KMG") != std::wstring::npos)
                answer.erase (answer.size() - 1);

            uint64 number;
            try
            {
                number = StringConverter::ToUInt64 (answer);
            }
            catch (const ParameterIncorrect&)
            {
                // An answer that is not a number yields 0, and CreateVolume asks again.
                return 0;
            }

            // A product beyond 64 bits is too large, not a small size that wrapped.
            const bool tooLarge = number > std::numeric_limits<uint64>::max() / multiplier;
            const uint64 size = tooLarge ? 0 : RoundUpToSector (number * multiplier, sectorSize);

            // The minimum is not reported for a too-large answer, whose size was set to 0 only as
            // a placeholder.
            if (!tooLarge && size < minSize)
            {
                ui.ShowError (StringFormatter (_("Minimum volume size is {0}."), ui.SizeToString (minSize)));
                return 0;
            }
            if (tooLarge || size > maxSize)
            {
                ui.ShowError (StringFormatter (_("Maximum volume size is {0}."), ui.SizeToString (maxSize)));
                return 0;
            }
            return size;
        }

        uint64 GetHiddenVolumeHostSize (const VolumePath& path)
        {
            bool isFile = false;
            // A path whose type cannot be read is not treated as an error here; it falls through
            // to the device check.
            try
            {
                isFile = FilesystemPath (path).GetType() == FilesystemPathType::RegularFile;
            }
            catch (...) { }

            // For a file host, its length is the available space.
            if (isFile)
            {
                File host;
                host.Open (path, File::FileOpenMode::ExistingReadOnly);
                return host.Length();
            }

            const FilesystemPath hostPath (path);
            if (hostPath.IsBlockDevice() || hostPath.IsCharacterDevice())
                return Core->GetDeviceSize (hostPath);

            // Neither a regular file nor a device can host a hidden volume.
            throw ErrorMessage (SRC_POS, _("Hidden volume can be created only in an existing file or device."));
        }
    }

    void TextUserInterface::CreateVolume (SharedPtr<VolumeCreationOptions> options) const
    {
        // Each missing value below is either asked for or, when non-interactive, filled with a
        // default or reported as MissingArgument.
        const bool interactive = !Preferences.NonInteractive;

        if (options->Type == VolumeType::Unknown)
        {
            if (interactive)
            {
                ShowString (_("Volume type:\n 1) Normal\n 2) Hidden\n"));
                // Only answer 2 picks a hidden volume; any other answer gives a normal one.
                options->Type = AskSelection (2, 1) == 2 ? VolumeType::Hidden : VolumeType::Normal;
            }
            else
                options->Type = VolumeType::Normal;
        }

        const bool hidden = options->Type == VolumeType::Hidden;
        // The layout decides the usable data size that the FAT check below relies on.
        SharedPtr<VolumeLayout> layout (hidden
            ? static_cast<VolumeLayout*> (new VolumeLayoutV2Hidden)
            : static_cast<VolumeLayout*> (new VolumeLayoutV2Normal));

        if (interactive && hidden)
            ShowInfo (_("\nIMPORTANT: Inexperienced users should use the graphical user interface to create a hidden volume. When using the text interface, the procedure described in the command line help must be followed to create a hidden volume."));

        if (options->Path.IsEmpty())
        {
            if (!interactive)
                throw MissingArgument (SRC_POS, L"VOLUME_PATH");

            do
            {
                ShowString (L"\n");
                // Asked until the answer is not empty.
                options->Path = *AskVolumePath();
            } while (options->Path.IsEmpty());
        }

        const bool onDevice = options->Path.IsDevice();
        // A file-hosted volume always uses 512-byte sectors; a device uses its own sector size.
        options->SectorSize = onDevice ? Core->GetDeviceSectorSize (options->Path) : 512;

        uint64 minSize = MinNormalVolumeSize;
        // The largest int64 value is the ceiling for a normal volume.
        uint64 maxSize = static_cast<uint64> (std::numeric_limits<int64>::max());
        if (hidden)
        {
            // Measures an existing file or device, and throws if the path is neither.
            const uint64 hostSize = GetHiddenVolumeHostSize (options->Path);
            if (hostSize < MinHiddenHostSize)
                throw ErrorMessage (SRC_POS, StringFormatter (_("Minimum outer volume size is {0}."), SizeToString (MinHiddenHostSize)));

            minSize = MinHiddenVolumeSize;
            // The hidden volume must fit inside the outer volume's data area with
            // HiddenVolumeReserve left behind it.
            maxSize = VolumeLayoutV2Normal().GetMaxDataSize (hostSize) - HiddenVolumeReserve;
        }

        // Files and hidden volumes take the given or asked size; a normal volume on a device
        // always spans the whole device.
        if (!onDevice || hidden)
        {
            // Quick stays false for a file volume; a hidden volume has it set to true again below.
            options->Quick = false;
            // A size given on the command line is rounded the same way an answered one is.
            options->Size = RoundUpToSector (options->Size, options->SectorSize);
            // A size of 0 means none was given or the answer was rejected, so the question repeats
            // until it yields a valid size.
            while (options->Size == 0)
            {
                if (!interactive)
                    throw MissingArgument (SRC_POS, L"--size");
                options->Size = AskVolumeSize (*this, hidden, options->SectorSize, minSize, maxSize);
            }
        }
        else
        {
            if (options->Size != 0)
                throw ErrorMessage (SRC_POS, _("Volume size cannot be changed for device-hosted volumes."));
            options->Size = Core->GetDeviceSize (options->Path);
        }

        // This also checks a size from the command line or from the device, since only asked sizes
        // were checked against the limits.
        if (options->Size < minSize || options->Size > maxSize)
            throw ErrorMessage (SRC_POS, _("Incorrect volume size"));

        if (hidden)
            options->Quick = true;

        if (!options->EncryptionAlgorithm)
        {
            if (!interactive)
                throw MissingArgument (SRC_POS, L"--encryption");

            ShowInfo (wxString (L"\n") + Messages["ENCRYPTION_ALGORITHM_LV"] + L":");
            options->EncryptionAlgorithm = AskAlgorithm (*this, EncryptionAlgorithm::GetAvailableAlgorithms());
        }

        if (!options->VolumeHeaderKdf)
        {
            if (!interactive)
                throw MissingArgument (SRC_POS, L"--hash");

            ShowInfo (_("\nHash algorithm:"));
            SharedPtr<Hash> hash = AskAlgorithm (*this, Hash::GetAvailableAlgorithms());
            // The chosen hash is handed to the random generator before it is started at
            // RandomNumberGenerator::Start.
            RandomNumberGenerator::SetHash (hash);
            options->VolumeHeaderKdf = Pkcs5Kdf::GetAlgorithm (*hash);
        }

        options->FilesystemClusterSize = 0;

        if (options->Filesystem == CreatedFilesystemType::Unknown)
        {
            if (interactive)
            {
                // Listed in the same order as the menu, so answer n selects choices[n - 1].
                static const CreatedFilesystemType::Enum choices[] = {
                    CreatedFilesystemType::None, CreatedFilesystemType::FAT,
                    CreatedFilesystemType::Ext2, CreatedFilesystemType::Ext3, CreatedFilesystemType::Ext4 };

                ShowInfo (_("\nFilesystem:"));
                ShowInfo (wxString (L" 1) ") + Messages["NONE"]);
                ShowInfo (L" 2) FAT");
                ShowInfo (L" 3) Linux Ext2");
                ShowInfo (L" 4) Linux Ext3");
                ShowInfo (L" 5) Linux Ext4");
                // The default answer 2 picks FAT; example: answer 3 gives choices[2], Ext2.
                options->Filesystem = choices[AskSelection (5, 2) - 1];
            }
            else
                options->Filesystem = CreatedFilesystemType::Ext3;
        }

        if (options->Filesystem == CreatedFilesystemType::FAT)
        {
            const uint64 dataSize = layout->GetMaxDataSize (options->Size);
            // The FAT limits apply to the layout's data size, not the whole volume, and it may
            // hold at most 2^32 sectors.
            if (dataSize < MinFatDataSize || dataSize > static_cast<uint64> (options->SectorSize) * 0x100000000ULL)
                throw ErrorMessage (SRC_POS, _("Specified volume size cannot be used with FAT filesystem."));
        }

        if (!options->Password && interactive)
        {
            ShowString (L"\n");
            options->Password = AskPassword (_("Enter password"), true);
        }
        // A password given on the command line is checked as well as an asked one.
        if (options->Password)
            options->Password->CheckPortability();

        if (!options->Keyfiles && interactive)
        {
            ShowString (L"\n");
            options->Keyfiles = AskKeyfiles (_("Enter keyfile path"));
        }

        const bool keyfilesGiven = options->Keyfiles && !options->Keyfiles->empty();
        // A password or at least one keyfile must be present before creation begins.
        if (!keyfilesGiven && (!options->Password || options->Password->IsEmpty()))
            throw ErrorMessage (SRC_POS, _("Password cannot be empty when no keyfile is specified"));

        // The pool is started and fed with user input before VolumeCreator draws keys from it.
        RandomNumberGenerator::Start();
        AddUserDataToPool();
        ShowString (L"\n");

        // Taken before creation starts, so the speed covers all the work done.
        const wxLongLong startTime = wxGetLocalTimeMillis();
        VolumeCreator creator;
        // Creation goes on while the loop below polls GetProgressInfo.
        creator.CreateVolume (options);

        ProgressDisplay progressDisplay (*this);
        bool finished = false;
        while (!finished)
        {
            const VolumeCreator::ProgressInfo progress = creator.GetProgressInfo();
            const int64 elapsed = (wxGetLocalTimeMillis() - startTime).GetValue();

            // A reading in the first millisecond is skipped, so the division by elapsed never
            // divides by zero.
            if (elapsed > 0)
            {
                // Bytes per second; example: 50 MiB done after 2000 ms gives 25 MiB/s.
                const uint64 speed = progress.SizeDone * 1000 / static_cast<uint64> (elapsed);
                // Set from the same reading that is shown, so the last display reflects the
                // finished state.
                finished = !progress.CreationInProgress;

                const uint64 sizeLeft = options->Size - progress.SizeDone;
                wxString speedText;
                wxString timeText;
                // With no speed yet, the speed and time texts stay empty and no remaining time is
                // computed.
                if (speed != 0)
                {
                    speedText = SpeedToString (speed);
                    timeText = TimeSpanToString (sizeLeft / speed);
                }

                // Example: Size 1000 with 250 bytes left gives 100 - 250 / 10 = 75 percent.
                const double percentage = 100.0 - static_cast<double> (sizeLeft) / (static_cast<double> (options->Size) / 100.0);
                progressDisplay.Show (percentage, speedText, timeText, finished);
            }

            Thread::Sleep (100);
        }

        ShowString (L"\n\n");
        // Checked only once progress reports that creation has stopped.
        creator.CheckResult();

        // This formats only Ext2, Ext3 and Ext4 volumes; for other filesystems it returns at once.
        FormatCreatedVolume (*options);

        ShowInfo (hidden ? "HIDVOL_FORMAT_FINISHED_HELP" : "FORMAT_FINISHED_INFO");
    }
}
