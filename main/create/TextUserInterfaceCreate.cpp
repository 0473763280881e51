#include "main/terminal/TextUserInterface.h"

#include <functional>
#include <limits>
#include <string>

#include <wx/intl.h>

#include "core/Core.h"
#include "core/creator/VolumeCreationLimits.h"
#include "core/system/KernelFilesystems.h"
#include "core/system/RandomNumberGenerator.h"
#include "main/commandline/VolumeSizeParser.h"
#include "main/create/HiddenVolumeOuterSpace.h"
#include "main/create/VolumeCreationRun.h"
#include "main/create/VolumeCreationTarget.h"
#include "main/texts/LanguageStrings.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/PlatformExceptions.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/Hash.h"
#include "volume/Pkcs5Kdf.h"
#include "volume/VolumeLayout.h"

namespace Varnholde
{
    namespace
    {
        // The smallest data area mke2fs makes a filesystem on, with room to spare.
        const uint64 MinExtDataSize = 128 * 1024;
        // mke2fs gives a filesystem a journal only from 2048 blocks on, and
        // one this small blocks of 1 KiB: below that, ext3 comes out as ext2.
        const uint64 MinExt3DataSize = 2048 * 1024;

        bool IsInteractive (const TextUserInterface& ui)
        {
            return !ui.GetPreferences().NonInteractive;
        }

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
            AlgorithmList offered;
            for (const typename AlgorithmList::value_type& algorithm : algorithms)
            {
                if (algorithm->IsDeprecated())
                    continue;

                offered.push_back (algorithm);
                ui.ShowString (StringFormatter (L" {0}) {1}\n", static_cast<uint64> (offered.size()), algorithm->GetName()));
            }

            int selection = ui.AskSelection (static_cast<int> (offered.size()), 1);
            typename AlgorithmList::const_iterator chosen = offered.begin();
            while (--selection > 0)
                ++chosen;
            return *chosen;
        }

        // One answer to the size question: the size in bytes, or 0 when the
        // answer is no size or outside the limits (which are shown).
        uint64 AskVolumeSizeOnce (const TextUserInterface& ui, bool hidden, uint32 sectorSize, uint64 minSize, uint64 maxSize)
        {
            const std::wstring answer = ui.AskString (hidden
                ? _("\nEnter hidden volume size (sizeK/size[M]/sizeG/sizeT): ")
                : _("\nEnter volume size (sizeK/size[M]/sizeG/sizeT): "));

            // A number alone counts in mebibytes.
            uint64 size;
            if (!ParseVolumeSize (answer, 1024 * 1024, size))
            {
                ui.ShowError (StringFormatter (_("\"{0}\" is no volume size. Enter a number, optionally followed by K, M, G or T."), answer));
                return 0;
            }
            size = RoundUpToSector (size, sectorSize);

            if (size < minSize)
            {
                ui.ShowError (StringFormatter (_("Minimum volume size is {0}."), ui.SizeToString (minSize)));
                return 0;
            }
            if (size > maxSize)
            {
                ui.ShowError (StringFormatter (_("Maximum volume size is {0}."), ui.SizeToString (maxSize)));
                return 0;
            }
            return size;
        }


        const wchar_t* FilesystemName (CreatedFilesystemType::Enum filesystem)
        {
            switch (filesystem)
            {
            case CreatedFilesystemType::Ext2:    return L"ext2";
            case CreatedFilesystemType::Ext3:    return L"ext3";
            default:                            return L"ext4";
            }
        }


        // Normal unless the user chooses hidden; a script gets normal.
        void AskVolumeType (const TextUserInterface& ui, VolumeCreationOptions& options)
        {
            if (options.Type == VolumeType::Unknown)
            {
                if (IsInteractive (ui))
                {
                    ui.ShowString (_("Volume type:\n 1) Normal\n 2) Hidden\n"));
                    options.Type = ui.AskSelection (2, 1) == 2 ? VolumeType::Hidden : VolumeType::Normal;
                }
                else
                    options.Type = VolumeType::Normal;
            }

            if (IsInteractive (ui) && options.Type == VolumeType::Hidden)
                ui.ShowInfo (_("\nIMPORTANT: A hidden volume is safe only when it is made by the procedure under -c in the help (varnholde -h): an outer volume with a FAT filesystem first, and later writes to the outer volume only with --protect-hidden=yes."));
        }


        wxString NotEnoughSpaceMessage (const TextUserInterface& ui, uint64 size, uint64 room)
        {
            return wxString (StringFormatter (_("Not enough free space: the volume needs {0}, and {1} are available."),
                ui.SizeToString (size), ui.SizeToString (room)));
        }

        // The given size, rounded up to whole sectors, or else the one the
        // user types, until it fits the range and the room.
        void AskVolumeSize (const TextUserInterface& ui, VolumeCreationOptions& options, const VolumeSizeRange& range, uint64 room)
        {
            options.Size = RoundUpToSector (options.Size, options.SectorSize);

            while (options.Size == 0)
            {
                if (!IsInteractive (ui))
                    throw MissingArgument (SRC_POS, L"--size");
                options.Size = AskVolumeSizeOnce (ui, options.Type == VolumeType::Hidden, options.SectorSize, range.Min, range.Max);
                if (options.Size > room)
                {
                    ui.ShowError (NotEnoughSpaceMessage (ui, options.Size, room));
                    options.Size = 0;
                }
            }
        }

        // A volume in a file, or a hidden one, has the size asked for and is
        // written whole, or quick when hidden; a normal volume on a device
        // takes the whole device.
        void SetVolumeSize (const TextUserInterface& ui, VolumeCreationOptions& options, uint64 room)
        {
            const bool hidden = options.Type == VolumeType::Hidden;
            const bool onDevice = options.Path.IsDevice();
            options.SectorSize = onDevice ? Core->GetDeviceSectorSize (options.Path) : 512;
            const VolumeSizeRange range = GetVolumeSizeRange (ui, options);

            if (!onDevice || hidden)
            {
                options.Quick = false;
                AskVolumeSize (ui, options, range, room);

                // A size typed is asked until it fits: this one is --size.
                if (options.Size < range.Min || options.Size > range.Max)
                    throw ErrorMessage (SRC_POS, DescribeSizeOutsideRange (options.Size, range.Min, range.Max));
            }
            else
            {
                if (options.Size != 0)
                    throw ErrorMessage (SRC_POS, _("Volume size cannot be changed for device-hosted volumes."));
                options.Size = Core->GetDeviceSize (options.Path);

                if (options.Size < range.Min || options.Size > range.Max)
                    throw ErrorMessage (SRC_POS, _("Incorrect volume size"));
            }

            if (hidden)
                options.Quick = true;
        }

        // What the mount that makes an ext filesystem would refuse once
        // everything is written: the slot asked for taken.
        void CheckTemporaryMountSlot (const VolumeCreationOptions& options)
        {
            MountOptions mountOptions;
            mountOptions.Path.Reset (new VolumePath (options.Path));
            mountOptions.NoFilesystem = true;
            mountOptions.SlotNumber = options.SlotNumber;
            UserInterface::CheckMountPlace (mountOptions);
        }

        // The encryption algorithm and the hash of the header key derivation,
        // which also becomes the random number generator's.
        void AskAlgorithms (const TextUserInterface& ui, VolumeCreationOptions& options)
        {
            if (!options.EncryptionAlgorithm)
            {
                if (!IsInteractive (ui))
                    throw MissingArgument (SRC_POS, L"--encryption");

                ui.ShowInfo (wxString (L"\n") + Messages["ENCRYPTION_ALGORITHM_LV"] + L":");
                options.EncryptionAlgorithm = AskAlgorithm (ui, EncryptionAlgorithm::GetAvailableAlgorithms());
            }

            if (!options.VolumeHeaderKdf)
            {
                if (!IsInteractive (ui))
                    throw MissingArgument (SRC_POS, L"--hash");

                ui.ShowInfo (_("\nHash algorithm:"));
                SharedPtr<Hash> hash = AskAlgorithm (ui, Hash::GetAvailableAlgorithms());
                RandomNumberGenerator::SetHash (hash);
                options.VolumeHeaderKdf = Pkcs5Kdf::GetAlgorithm (*hash);
            }
        }

        // FAT unless the user chooses another, or ext3 where the kernel
        // cannot mount FAT; a script gets ext3.
        void AskFilesystem (const TextUserInterface& ui, VolumeCreationOptions& options)
        {
            options.FilesystemClusterSize = 0;
            if (options.Filesystem != CreatedFilesystemType::Unknown)
                return;

            if (!IsInteractive (ui))
            {
                options.Filesystem = CreatedFilesystemType::Ext3;
                return;
            }

            static const CreatedFilesystemType::Enum choices[] = {
                CreatedFilesystemType::None, CreatedFilesystemType::FAT,
                CreatedFilesystemType::Ext2, CreatedFilesystemType::Ext3, CreatedFilesystemType::Ext4 };

            ui.ShowInfo (_("\nFilesystem:"));
            ui.ShowInfo (wxString (L" 1) ") + Messages["NONE"]);
            const bool fatMounts = KernelFilesystems::CanMount ("vfat");
            ui.ShowInfo (fatMounts ? wxString (L" 2) FAT") : wxString (_(" 2) FAT (this kernel cannot mount it: no vfat)")));
            ui.ShowInfo (L" 3) Linux Ext2");
            ui.ShowInfo (L" 4) Linux Ext3");
            ui.ShowInfo (L" 5) Linux Ext4");
            options.Filesystem = choices[ui.AskSelection (5, fatMounts ? 2 : 4) - 1];
        }

        // Refused before anything is written: a data area outside FAT's
        // limits, or too small for mke2fs.
        void CheckFilesystemFitsVolume (const TextUserInterface& ui, const VolumeCreationOptions& options)
        {
            const uint64 dataSize = options.Type == VolumeType::Hidden
                ? VolumeLayoutV2Hidden().GetMaxDataSize (options.Size)
                : VolumeLayoutV2Normal().GetMaxDataSize (options.Size);

            if (options.Filesystem == CreatedFilesystemType::FAT)
            {
                if (!VolumeCreationLimits::IsFatDataSizeValid (dataSize, options.SectorSize))
                    throw ErrorMessage (SRC_POS, _("Specified volume size cannot be used with FAT filesystem."));
            }
            else if (options.Filesystem != CreatedFilesystemType::None)
            {
                const uint64 minDataSize = options.Filesystem == CreatedFilesystemType::Ext3 ? MinExt3DataSize : MinExtDataSize;
                if (dataSize < minDataSize)
                    throw ErrorMessage (SRC_POS, StringFormatter (_("Specified volume size cannot be used with {0} filesystem. The smallest volume for it is {1}."),
                        FilesystemName (options.Filesystem), ui.SizeToString (options.Size - dataSize + minDataSize)));
            }
        }

        // Either may be left empty, not both.
        void AskPasswordAndKeyfiles (const TextUserInterface& ui, VolumeCreationOptions& options)
        {
            if (!options.Password && IsInteractive (ui))
            {
                ui.ShowString (L"\n");
                options.Password = ui.AskPassword (_("Enter password"), true);
            }
            if (options.Password)
                options.Password->CheckPortability();

            if (!options.Keyfiles && IsInteractive (ui))
            {
                ui.ShowString (L"\n");
                options.Keyfiles = ui.AskKeyfiles (_("Enter keyfile path"));
            }

            const bool keyfilesGiven = options.Keyfiles && !options.Keyfiles->empty();
            if (!keyfilesGiven && (!options.Password || options.Password->IsEmpty()))
                throw ErrorMessage (SRC_POS, _("Password cannot be empty when no keyfile is specified"));
        }

    }

    void TextUserInterface::CreateVolume (SharedPtr<VolumeCreationOptions> options) const
    {
        AskVolumeType (*this, *options);
        AskTargetPath (*this, *options);
        const OuterVolumeSpace outerSpace = OuterVolumeSpace::Find (*this, *options);
        const uint64 room = std::min (GetRoomForVolume (*options), outerSpace.GetRoom());
        SetVolumeSize (*this, *options, room);
        AskAlgorithms (*this, *options);
        AskFilesystem (*this, *options);
        CheckFilesystemFitsVolume (*this, *options);
        const bool mountedForFilesystem = IsFormattedWhileMounted (*options);
        if (mountedForFilesystem)
            CheckTemporaryMountSlot (*options);
        if (options->Size > room)
            throw ErrorMessage (SRC_POS, NotEnoughSpaceMessage (*this, options->Size, room));
        outerSpace.ConfirmOverwrite (*this, *options);
        AskPasswordAndKeyfiles (*this, *options);

        // The administrator's password, when the service will need one, is
        // asked before the random characters and the writing, not after.
        if (mountedForFilesystem || options->Path.IsDevice())
            Core->ObtainAdminPrivileges();

        RandomNumberGenerator::Start();
        AddUserDataToPool();
        ShowString (L"\n");

        // Once more: the questions and the random characters took their time.
        CheckNotMounted (options->Path);
        if (mountedForFilesystem)
            CheckTemporaryMountSlot (*options);
        ShowString (StringFormatter (_("Volume size: {0} ({1} bytes)\n"), SizeToString (options->Size), options->Size));

        RunCreation (*this, options, [&] { FormatCreatedVolume (*options); });
    }
}
