#include "main/terminal/TextUserInterface.h"

#include <cerrno>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <wx/intl.h>
#include <wx/time.h>

#include "core/Core.h"
#include "core/creator/VolumeCreationLimits.h"
#include "core/creator/VolumeCreator.h"
#include "core/system/KernelFilesystems.h"
#include "core/system/RandomNumberGenerator.h"
#include "main/commandline/CommandLineInterface.h"
#include "main/application/DeferredTermination.h"
#include "main/create/HiddenVolumeOuterSpace.h"
#include "main/texts/LanguageStrings.h"
#include "main/terminal/ProgressDisplay.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "main/commandline/VolumeSizeParser.h"
#include "platform/File.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "platform/Thread.h"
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

        // Bytes a new container file may take at its path: the free space of
        // its filesystem, and what an existing file there holds already.
        uint64 GetRoomForContainer (const VolumePath& path)
        {
            const std::string pathText = std::string (FilesystemPath (path));
            struct stat status;
            uint64 existing = 0;
            std::string filesystemPath = pathText;
            if (stat (pathText.c_str(), &status) == 0)
            {
                existing = static_cast<uint64> (status.st_blocks) * 512;
            }
            else
            {
                const std::string::size_type slash = pathText.rfind ('/');
                filesystemPath = slash == std::string::npos ? std::string (".") : slash == 0 ? std::string ("/") : pathText.substr (0, slash);
            }

            struct statvfs filesystem;
            if (statvfs (filesystemPath.c_str(), &filesystem) == -1)
                throw SystemException (SRC_POS, FilesystemPath (filesystemPath));
            return static_cast<uint64> (filesystem.f_bavail) * filesystem.f_frsize + existing;
        }

        // Two names of one file or device, however each is written.
        bool IsSameObject (const struct stat& first, const struct stat& second)
        {
            if (S_ISBLK (first.st_mode) || S_ISCHR (first.st_mode))
                return (first.st_mode & S_IFMT) == (second.st_mode & S_IFMT) && first.st_rdev == second.st_rdev;
            return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
        }

        // Whether a filesystem on the block device is mounted ("major:minor"
        // is the third field of a mountinfo line).
        bool IsDeviceMounted (dev_t device)
        {
            std::ifstream mountInfo ("/proc/self/mountinfo");
            const std::string wanted = std::to_string (major (device)) + ":" + std::to_string (minor (device));
            std::string mountId, parentId, deviceNumbers, rest;
            while (mountInfo >> mountId >> parentId >> deviceNumbers && std::getline (mountInfo, rest))
            {
                if (deviceNumbers == wanted)
                    return true;
            }
            return false;
        }

        // A mounted volume's host by any of its names, the device a volume
        // is served through, or a device with a mounted filesystem.
        bool IsMountedObject (const struct stat& target)
        {
            if (S_ISBLK (target.st_mode) && IsDeviceMounted (target.st_rdev))
                return true;

            for (const SharedPtr<VolumeInfo>& volume : Core->GetMountedVolumes())
            {
                for (const std::wstring& mountedPath : { std::wstring (volume->Path), std::wstring (volume->VirtualDevice) })
                {
                    struct stat mountedObject;
                    if (!mountedPath.empty() && stat (StringConverter::ToSingle (mountedPath).c_str(), &mountedObject) == 0
                        && IsSameObject (target, mountedObject))
                        return true;
                }
            }
            return false;
        }

        // A mounted volume, the device it is served through, or a device
        // with a mounted filesystem is never written under its mount. A
        // volume mounted from this path holds the name also when its file is
        // gone or replaced since: the new volume could not be mounted.
        void CheckNotMounted (const VolumePath& path)
        {
            struct stat target;
            if (Core->IsVolumeMounted (path) || (stat (std::string (FilesystemPath (path)).c_str(), &target) == 0 && IsMountedObject (target)))
                throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" is a mounted volume and cannot be used to create a volume. Dismount it first."),
                    std::wstring (path)));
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

        uint64 GetHiddenVolumeHostSize (const VolumePath& path)
        {
            bool isFile = false;
            try
            {
                isFile = FilesystemPath (path).GetType() == FilesystemPathType::RegularFile;
            }
            catch (...) { }

            if (isFile)
            {
                File host;
                host.Open (path, File::FileOpenMode::ExistingReadOnly);
                return host.Length();
            }

            const FilesystemPath hostPath (path);
            if (hostPath.IsBlockDevice() || hostPath.IsCharacterDevice())
                return Core->GetDeviceSize (hostPath);

            throw ErrorMessage (SRC_POS, _("Hidden volume can be created only in an existing file or device."));
        }

        // Asks before a volume replaces a file or device; refuses in a script
        // without --force.
        void ConfirmVolumeReplacement (const TextUserInterface& ui, VolumeCreationOptions& options)
        {
            struct stat status;
            if (stat (std::string (FilesystemPath (options.Path)).c_str(), &status) == -1)
            {
                if (errno != ENOENT)
                    throw SystemException (SRC_POS, FilesystemPath (options.Path));
                return;
            }

            if (!ParsedCommandLine || !ParsedCommandLine->Force)
            {
                if (ui.GetPreferences().NonInteractive)
                    throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" already exists. Give --force to create the volume over it and lose everything it holds."),
                        std::wstring (options.Path)));

                if (!ui.AskYesNo (StringFormatter (_("\"{0}\" already exists. Everything it holds will be lost. Create the volume over it?"),
                    std::wstring (options.Path)), false, true))
                    throw UserAbort (SRC_POS);
            }

            options.ReplaceExistingFile = S_ISREG (status.st_mode);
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

        struct VolumeSizeRange
        {
            uint64 Min;
            uint64 Max;
        };

        // A hidden volume's range follows from its host, which must be large
        // enough for one.
        VolumeSizeRange GetVolumeSizeRange (const TextUserInterface& ui, const VolumeCreationOptions& options)
        {
            if (options.Type != VolumeType::Hidden)
                return { VolumeCreationLimits::MinNormalVolumeSize, VolumeCreationLimits::MaxNormalVolumeSize };

            const uint64 hostSize = GetHiddenVolumeHostSize (options.Path);
            if (hostSize < VolumeCreationLimits::MinHiddenVolumeHostSize)
                throw ErrorMessage (SRC_POS, StringFormatter (_("Minimum outer volume size is {0}."), ui.SizeToString (VolumeCreationLimits::MinHiddenVolumeHostSize)));

            return { VolumeCreationLimits::MinHiddenVolumeSize, VolumeCreationLimits::GetMaxHiddenVolumeSize (hostSize) };
        }

        // What a volume can be made on: a file, a disk device or, for a
        // normal volume, nothing yet in a directory that exists; a hidden
        // one needs a host large enough. Never a mounted volume.
        void CheckVolumeTarget (const TextUserInterface& ui, const VolumeCreationOptions& options)
        {
            struct stat status;
            if (stat (std::string (FilesystemPath (options.Path)).c_str(), &status) == 0)
            {
                if (!S_ISREG (status.st_mode) && !S_ISBLK (status.st_mode))
                    throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" is neither a file nor a disk device, so no volume can be created there."),
                        std::wstring (options.Path)));
            }
            else if (errno != ENOENT)
                throw SystemException (SRC_POS, FilesystemPath (options.Path));
            else if (options.Type != VolumeType::Hidden)
                OutputFile::CheckDirectoryOf (FilesystemPath (options.Path));

            CheckNotMounted (options.Path);
            GetVolumeSizeRange (ui, options);
        }

        // The file or device the volume goes to, checked as soon as it is
        // given; a typed one is asked again. One that exists is replaced
        // only when the user agrees.
        void AskTargetPath (const TextUserInterface& ui, VolumeCreationOptions& options)
        {
            if (!options.Path.IsEmpty())
                CheckVolumeTarget (ui, options);

            while (options.Path.IsEmpty())
            {
                if (!IsInteractive (ui))
                    throw MissingArgument (SRC_POS, L"VOLUME_PATH");

                ui.ShowString (L"\n");
                options.Path = *ui.AskVolumePath();
                if (!options.Path.IsEmpty() && !ui.AcceptsTypedValue ([&] { CheckVolumeTarget (ui, options); }))
                    options.Path = VolumePath();
            }

            if (options.Type != VolumeType::Hidden)
                ConfirmVolumeReplacement (ui, options);
        }

        // Bytes the volume may take: a new container file is written whole.
        uint64 GetRoomForVolume (const VolumeCreationOptions& options)
        {
            if (options.Path.IsDevice() || options.Type == VolumeType::Hidden)
                return std::numeric_limits<uint64>::max();
            return GetRoomForContainer (options.Path);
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
            else if (options.Filesystem != CreatedFilesystemType::None && dataSize < MinExtDataSize)
            {
                throw ErrorMessage (SRC_POS, StringFormatter (_("Specified volume size cannot be used with {0} filesystem. The smallest volume for it is {1}."),
                    FilesystemName (options.Filesystem), ui.SizeToString (options.Size - dataSize + MinExtDataSize)));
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

        // What a host holds whose new headers could not be taken away
        // again: the new volume, without the filesystem it was still to get.
        wxString WrittenVolumeMessage (const VolumeCreationOptions& options)
        {
            const bool keyfilesGiven = options.Keyfiles && !options.Keyfiles->empty();
            const wxString credentials = keyfilesGiven ? _("the password and keyfiles given") : _("the password given");
            const bool filesystemPending = options.Filesystem != CreatedFilesystemType::None && options.Filesystem != CreatedFilesystemType::FAT;
            return StringFormatter (filesystemPending ? _("\"{0}\" holds the new volume without a filesystem, which opens with {1}.")
                : _("\"{0}\" holds the new volume, which opens with {1}."), std::wstring (options.Path), credentials);
        }

        // Undoes what an unfinished creation made and tells the user the
        // state of the target.
        void ReportUnfinishedVolume (const TextUserInterface& ui, VolumeCreator& creator, const VolumeCreationOptions& options)
        {
            // Undone first: the terminal that would show the messages may be gone.
            creator.Abort();
            while (creator.GetProgressInfo().CreationInProgress)
                Thread::Sleep (50);

            const bool removable = creator.HasCreatedHostFile();
            bool discarded = true;
            try
            {
                creator.DiscardUnfinishedVolume();
            }
            catch (...)
            {
                discarded = false;
            }

            if (DeferredTermination::IsRequested())
                ui.ShowError (_("Volume creation was interrupted."));

            if (!discarded && creator.HasWrittenHeaders())
                ui.ShowError (WrittenVolumeMessage (options));
            else if (!discarded)
                ui.ShowError (StringFormatter (_("\"{0}\" holds an unfinished volume and is unusable."), std::wstring (options.Path)));
            else if (removable)
                ui.ShowError (StringFormatter (_("The unfinished volume file \"{0}\" has been removed."), std::wstring (options.Path)));
            else if (options.Type == VolumeType::Hidden)
                ui.ShowError (_("The hidden volume was not created."));
            else
                ui.ShowError (StringFormatter (_("\"{0}\" was overwritten and is unusable."), std::wstring (options.Path)));
        }

        // The progress line until the creation thread ends; a noted signal
        // stops the thread.
        void ShowCreationProgress (const TextUserInterface& ui, VolumeCreator& creator, const VolumeCreationOptions& options, const wxLongLong& startTime)
        {
            ProgressDisplay progressDisplay (ui);
            bool finished = false;
            while (!finished)
            {
                if (DeferredTermination::IsRequested())
                    creator.Abort();

                const VolumeCreator::ProgressInfo progress = creator.GetProgressInfo();
                const int64 elapsed = (wxGetLocalTimeMillis() - startTime).GetValue();

                if (elapsed > 0)
                {
                    const uint64 speed = progress.SizeDone * 1000 / static_cast<uint64> (elapsed);
                    finished = !progress.CreationInProgress;

                    const uint64 sizeLeft = options.Size - progress.SizeDone;
                    wxString speedText;
                    wxString timeText;
                    if (speed != 0)
                    {
                        speedText = ui.SpeedToString (speed);
                        timeText = ui.TimeSpanToString (sizeLeft / speed);
                    }

                    const double percentage = 100.0 - static_cast<double> (sizeLeft) / (static_cast<double> (options.Size) / 100.0);
                    progressDisplay.Show (percentage, speedText, timeText, finished);
                }

                Thread::Sleep (100);
            }

            ui.ShowString (L"\n\n");
        }

        // Creates the volume under its progress line, then formats it and
        // tells the user it is done; a failure or a signal on the way undoes
        // what was made.
        void RunCreation (const TextUserInterface& ui, const SharedPtr<VolumeCreationOptions>& options, const std::function<void ()>& formatVolume)
        {
            // From here on a signal stops the work, and what was made is undone.
            DeferredTermination deferredTermination;

            const wxLongLong startTime = wxGetLocalTimeMillis();
            VolumeCreator creator (*Core);
            creator.CreateVolume (options);

            try
            {
                ShowCreationProgress (ui, creator, *options, startTime);
                creator.CheckResult();
                DeferredTermination::ThrowIfRequested();

                formatVolume();
            }
            catch (...)
            {
                ReportUnfinishedVolume (ui, creator, *options);
                if (DeferredTermination::IsRequested())
                    throw UserAbort (SRC_POS);
                throw;
            }

            ui.ShowInfo (options->Type == VolumeType::Hidden ? "HIDVOL_FORMAT_FINISHED_HELP" : "FORMAT_FINISHED_INFO");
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
