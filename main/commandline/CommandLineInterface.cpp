#include "main/commandline/CommandLineInterface.h"

#include <list>
#include <vector>

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/tokenzr.h>

#include "core/Core.h"
#include "core/creator/VolumeCreationLimits.h"
#include "main/commandline/PasswordArguments.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "main/commandline/VolumeSizeParser.h"
#include "platform/Directory.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    std::unique_ptr<CommandLineInterface> ParsedCommandLine;

    namespace
    {
        // Unknown for a type no new volume can be given.
        CreatedFilesystemType::Enum ToCreatedFilesystemType (const wxString& name)
        {
            static const struct
            {
                const wchar_t* Name;
                CreatedFilesystemType::Enum Type;
            } types[] = {
                { L"FAT", CreatedFilesystemType::FAT },
                { L"ext2", CreatedFilesystemType::Ext2 },
                { L"ext3", CreatedFilesystemType::Ext3 },
                { L"ext4", CreatedFilesystemType::Ext4 } };

            for (const auto& type : types)
            {
                if (name.IsSameAs (type.Name, false))
                    return type.Type;
            }
            return CreatedFilesystemType::Unknown;
        }

        // The algorithm named by the text in any case, null when none is.
        template <typename Algorithm>
        SharedPtr<Algorithm> FindAlgorithm (const std::list<SharedPtr<Algorithm>>& algorithms, const wxString& name)
        {
            for (const SharedPtr<Algorithm>& algorithm : algorithms)
            {
                if (wxString (algorithm->GetName()).IsSameAs (name, false))
                    return algorithm;
            }
            return SharedPtr<Algorithm>();
        }

        // The words of "--mount-options"; false for a word that is none of them.
        bool ApplyMountOptionWord (const wxString& word, MountOptions& options)
        {
            if (word == L"headerbak")
                options.UseBackupHeaders = true;
            else if (word == L"nokernelcrypto")
                options.NoKernelCrypto = true;
            else if (word == L"readonly" || word == L"ro")
                options.Protection = VolumeProtection::ReadOnly;
            else if (word == L"system")
                options.PartitionInSystemEncryptionScope = true;
            else if (word == L"timestamp" || word == L"ts")
                options.PreserveTimestamps = false;
            else
                return false;
            return true;
        }

        // One sentence: the option, the text refused as the user typed it,
        // and what the option accepts.
        wxString DescribeRejected (const wxString& option, const wxString& text, const wxString& accepted)
        {
            return StringFormatter (_("{0} does not accept \"{1}\"; it accepts {2}."), option, text, accepted);
        }

        // "a", "b" or "c": the names of the algorithms, quoted as the shell needs them.
        template <typename Algorithm>
        wxString ListNames (const std::list<SharedPtr<Algorithm>>& algorithms)
        {
            wxString names;
            size_t listed = 0;
            for (const SharedPtr<Algorithm>& algorithm : algorithms)
            {
                if (listed > 0)
                    names += listed + 1 == algorithms.size() ? wxString (_(" or ")) : wxString (L", ");
                names += L"\"" + wxString (algorithm->GetName()) + L"\"";
                ++listed;
            }
            return names;
        }
    }

    void CommandLineInterface::ReadArguments (wxCmdLineParser& parser)
    {
        DeclareEntries (parser);
        if (parser.Parse (true) > 0)
            throw ErrorMessage (SRC_POS, _("Incorrect command line specified."));
    }

    bool CommandLineInterface::AsksForSavedPreferences (const wxCmdLineParser& parser)
    {
        // The help and the version take nothing else from the command line.
        return parser.Found (L"load-preferences") && !parser.Found (L"help") && !parser.Found (L"version");
    }

    // The console is the only interface, so the type chooses nothing yet.
    CommandLineInterface::CommandLineInterface (const wxCmdLineParser& parser, UserInterfaceType::Enum,
        const UserPreferences& preferences, VolumeSlotNumber firstSlot, VolumeSlotNumber lastSlot)
        : Action (CommandLineAction::NoAction),
        DisplayPassword (false),
        NewVolumeFilesystem (CreatedFilesystemType::Unknown),
        Force (false),
        RequestedMountOptions (preferences.MountOptionDefaults),
        ProtectHiddenRefused (false),
        QuickFormat (false),
        VolumeSize (0),
        NewVolumeType (VolumeType::Unknown),
        Preferences (preferences),
        MountedVolumesNamedBy (MountedVolumeNaming::NotApplicable),
        FirstParameterRole (ParameterRole::None),
        FirstParameterIsMountPoint (false)
    {
        if (parser.Found (L"help"))
        {
            Action = CommandLineAction::ShowHelp;
            return;
        }

        if (parser.Found (L"version"))
        {
            Action = CommandLineAction::ShowVersion;
            return;
        }

        ParseCommand (parser);
        ParseCreationOptions (parser);
        ParseMountOptions (parser, firstSlot, lastSlot);
        ParseCredentials (parser);
        ParseGeneralOptions (parser);
        ParseParameters (parser);
    }

    void CommandLineInterface::ParseCommand (const wxCmdLineParser& parser)
    {
        wxString value;
        if (parser.Found (L"auto-mount", &value))
        {
            CheckCommandSingle();

            wxStringTokenizer words (value, L",");
            while (words.HasMoreTokens())
            {
                const wxString word = words.GetNextToken();
                if (word == L"devices")
                {
                    Action = Action == CommandLineAction::AutoMountFavoriteVolumes
                        ? CommandLineAction::AutoMountDeviceAndFavoriteVolumes : CommandLineAction::AutoMountDeviceVolumes;
                    FirstParameterIsMountPoint = true;
                }
                else if (word == L"favorites")
                {
                    Action = Action == CommandLineAction::AutoMountDeviceVolumes
                        ? CommandLineAction::AutoMountDeviceAndFavoriteVolumes : CommandLineAction::AutoMountFavoriteVolumes;
                }
                else
                    throw ErrorMessage (SRC_POS, DescribeRejected (L"--auto-mount", word, _("devices, favorites or devices,favorites")));
            }
        }

        struct CommandSwitch
        {
            const wchar_t* Name;
            CommandLineAction::Enum Action;
            ParameterRole::Enum Role;
        };

        static const CommandSwitch commandSwitches[] =
        {
            { L"backup-headers", CommandLineAction::BackupVolumeHeaders, ParameterRole::VolumePath },
            { L"change", CommandLineAction::ChangeVolumeCredentials, ParameterRole::VolumePath },
            { L"create", CommandLineAction::CreateNewVolume, ParameterRole::VolumePath },
            { L"create-keyfile", CommandLineAction::CreateNewKeyfile, ParameterRole::Keyfile },
            { L"delete-token-keyfiles", CommandLineAction::DeleteTokenKeyfiles, ParameterRole::None },
            { L"dismount", CommandLineAction::DismountSelectedVolumes, ParameterRole::MountedVolume },
            { L"export-token-keyfile", CommandLineAction::ExportTokenKeyfile, ParameterRole::None },
            { L"import-token-keyfiles", CommandLineAction::ImportTokenKeyfiles, ParameterRole::None },
            { L"list", CommandLineAction::ListMountedVolumes, ParameterRole::MountedVolume },
            { L"list-token-keyfiles", CommandLineAction::ListTokenKeyfiles, ParameterRole::None },
            { L"mount", CommandLineAction::MountSingleVolume, ParameterRole::VolumePath },
            { L"restore-headers", CommandLineAction::RestoreVolumeHeaders, ParameterRole::VolumePath },
            { L"save-preferences", CommandLineAction::SaveUserPreferences, ParameterRole::None },
            { L"test", CommandLineAction::RunSelfTest, ParameterRole::None },
            { L"volume-properties", CommandLineAction::ShowVolumeProperties, ParameterRole::MountedVolume }
        };

        for (const CommandSwitch& command : commandSwitches)
        {
            if (parser.Found (command.Name))
                SetCommand (command.Action, command.Role);
        }

        // Nothing stays behind a console run to keep volumes or dismount them.
        if (parser.Found (L"background-task"))
            throw ErrorMessage (SRC_POS, _("--background-task is not available: this console program has no background task, and volumes stay mounted until they are dismounted with -d."));
    }

    void CommandLineInterface::ParseCreationOptions (const wxCmdLineParser& parser)
    {
        wxString value;
        if (parser.Found (L"encryption", &value))
        {
            EncryptionAlgorithmList algorithms = EncryptionAlgorithm::GetAvailableAlgorithms();
            algorithms.remove_if ([] (const SharedPtr<EncryptionAlgorithm>& algorithm) { return algorithm->IsDeprecated(); });

            SelectedEncryptionAlgorithm = FindAlgorithm (algorithms, value);
            if (!SelectedEncryptionAlgorithm)
                throw ErrorMessage (SRC_POS, DescribeRejected (L"--encryption", value, ListNames (algorithms)));
        }

        // The type also names the filesystem a mount expects.
        if (parser.Found (L"filesystem", &value))
        {
            if (value.IsSameAs (L"none", false))
            {
                RequestedMountOptions.NoFilesystem = true;
                NewVolumeFilesystem = CreatedFilesystemType::None;
            }
            else
            {
                RequestedMountOptions.FilesystemType = value.ToStdWstring();
                NewVolumeFilesystem = ToCreatedFilesystemType (value);

                // Any type may be mounted; a new volume gets only those it can be given.
                if (Action == CommandLineAction::CreateNewVolume && NewVolumeFilesystem == CreatedFilesystemType::Unknown)
                    throw ErrorMessage (SRC_POS, StringFormatter (_("--filesystem does not accept \"{0}\" for a new volume; it accepts none, FAT, ext2, ext3 or ext4."),
                        value.ToStdWstring()));
            }
        }

        if (parser.Found (L"hash", &value))
        {
            const HashList hashes = Hash::GetAvailableAlgorithms();
            SelectedHash = FindAlgorithm (hashes, value);
            if (!SelectedHash)
                throw ErrorMessage (SRC_POS, DescribeRejected (L"--hash", value, ListNames (hashes)));
        }

        if (parser.Found (L"size", &value))
        {
            if (!ParseVolumeSize (value.ToStdWstring(), 1, VolumeSize))
                throw ErrorMessage (SRC_POS, DescribeRejected (L"--size", value, _("a number of bytes, optionally followed by K, M, G or T")));
        }

        if (parser.Found (L"volume-type", &value))
        {
            if (value.IsSameAs (L"normal", false))
                NewVolumeType = VolumeType::Normal;
            else if (value.IsSameAs (L"hidden", false))
                NewVolumeType = VolumeType::Hidden;
            else
                throw ErrorMessage (SRC_POS, DescribeRejected (L"--volume-type", value, _("normal or hidden")));
        }

        // No volume has 0 bytes, and 0 stands for a size not given.
        if (parser.Found (L"size") && VolumeSize == 0)
        {
            const uint64 minSize = NewVolumeType == VolumeType::Hidden ? VolumeCreationLimits::MinHiddenVolumeSize : VolumeCreationLimits::MinNormalVolumeSize;
            throw ErrorMessage (SRC_POS, DescribeSizeOutsideRange (0, minSize, VolumeCreationLimits::MaxNormalVolumeSize));
        }
    }

    void CommandLineInterface::ParseMountOptions (const wxCmdLineParser& parser, VolumeSlotNumber firstSlot, VolumeSlotNumber lastSlot)
    {
        wxString value;
        if (parser.Found (L"fs-options", &value))
            RequestedMountOptions.FilesystemOptions = value.ToStdWstring();

        if (parser.Found (L"mount-options", &value))
        {
            wxStringTokenizer words (value, L",");
            while (words.HasMoreTokens())
            {
                const wxString word = words.GetNextToken();
                if (!ApplyMountOptionWord (word, RequestedMountOptions))
                    throw ErrorMessage (SRC_POS, DescribeRejected (L"-m, --mount-options", word,
                        _("headerbak, nokernelcrypto, readonly, ro, system, timestamp or ts, separated by commas")));
            }
        }

        if (parser.Found (L"protect-hidden", &value))
        {
            if (value == L"yes")
            {
                if (RequestedMountOptions.Protection != VolumeProtection::ReadOnly)
                    RequestedMountOptions.Protection = VolumeProtection::HiddenVolumeReadOnly;
            }
            else if (value == L"no")
                ProtectHiddenRefused = true;
            else
                throw ErrorMessage (SRC_POS, DescribeRejected (L"--protect-hidden", value, _("yes or no")));
        }

        // A read-only mount cannot harm a hidden volume: read-only asked
        // stays read-only whatever protection is asked besides.
        if (parser.Found (L"protection-keyfiles", &value))
        {
            RequestedMountOptions.ProtectionKeyfiles = ParseKeyfileList (value);
            if (RequestedMountOptions.Protection != VolumeProtection::ReadOnly)
                RequestedMountOptions.Protection = VolumeProtection::HiddenVolumeReadOnly;
        }

        if (parser.Found (L"protection-password", &value))
        {
            RequestedMountOptions.ProtectionPassword = ToPassword (L"protection-password", value);
            if (RequestedMountOptions.Protection != VolumeProtection::ReadOnly)
                RequestedMountOptions.Protection = VolumeProtection::HiddenVolumeReadOnly;
        }

        if (parser.Found (L"slot", &value))
        {
            unsigned long number = 0;
            if (!value.ToULong (&number, 10) || number < firstSlot || number > lastSlot)
                throw ErrorMessage (SRC_POS, DescribeRejected (L"--slot", value,
                    StringFormatter (_("a number from {0} to {1}"), static_cast<uint32> (firstSlot), static_cast<uint32> (lastSlot))));

            RequestedMountOptions.SlotNumber = static_cast<VolumeSlotNumber> (number);

            // The slot names the volume a command on mounted volumes acts
            // on; the first parameter then names nothing.
            if (FirstParameterRole == ParameterRole::MountedVolume)
            {
                MountedVolumesNamedBy = MountedVolumeNaming::BySlot;
                FirstParameterRole = ParameterRole::None;
            }
        }
    }

    void CommandLineInterface::ParseCredentials (const wxCmdLineParser& parser)
    {
        wxString value;
        if (parser.Found (L"keyfiles", &value))
            Keyfiles = ParseKeyfileList (value);

        if (parser.Found (L"new-keyfiles", &value))
            NewKeyfiles = ParseKeyfileList (value);

        if (parser.Found (L"new-password", &value))
            NewPassword = ToPassword (L"new-password", value);

        if (parser.Found (L"password", &value))
            Password = ToPassword (L"password", value);
    }

    void CommandLineInterface::ParseGeneralOptions (const wxCmdLineParser& parser)
    {
        wxString value;
        if (parser.Found (L"display-password"))
            DisplayPassword = true;

        if (parser.Found (L"explore"))
            Preferences.OpenExplorerWindowAfterMount = true;

        if (parser.Found (L"force"))
            Force = true;

        if (parser.Found (L"non-interactive"))
            Preferences.NonInteractive = true;

        if (parser.Found (L"quick"))
            QuickFormat = true;

        if (parser.Found (L"random-source", &value))
            RandomSource = FilePath (value.ToStdWstring());

        if (parser.Found (L"token-lib", &value))
            Preferences.SecurityTokenLibrary = FilesystemPath (value.ToStdWstring());

        if (parser.Found (L"verbose"))
            Preferences.Verbose = true;
    }

    void CommandLineInterface::ParseParameters (const wxCmdLineParser& parser)
    {
        const size_t parameterCount = parser.GetParamCount();
        if (parameterCount > 0)
        {
            if (Action == CommandLineAction::NoAction)
                SetCommand (CommandLineAction::MountSingleVolume, ParameterRole::VolumePath);

            if (FirstParameterRole == ParameterRole::VolumePath)
                TargetVolumePath.Reset (new VolumePath (ToAbsolutePath (parser.GetParam (0)).ToStdWstring()));

            const bool mountPointGiven = FirstParameterIsMountPoint || parameterCount > 1;
            if (mountPointGiven)
            {
                const wxString mountPoint = parser.GetParam (FirstParameterIsMountPoint ? 0 : 1);
                if (mountPoint.empty())
                    RequestedMountOptions.NoFilesystem = true;

                MountPoint.Reset (new DirectoryPath (ToAbsoluteDirectory (mountPoint)));
            }

            if (FirstParameterRole == ParameterRole::Keyfile)
                KeyfileToCreate.Reset (new FilePath (parser.GetParam (0).ToStdWstring()));

            // The header commands take the backup file where a mount takes its directory.
            const bool headerCommand = Action == CommandLineAction::BackupVolumeHeaders || Action == CommandLineAction::RestoreVolumeHeaders;
            if (headerCommand && parameterCount > 1 && !parser.GetParam (1).empty())
                HeaderBackupFile.Reset (new FilePath (ToAbsolutePath (parser.GetParam (1)).ToStdWstring()));
        }

        if (FirstParameterRole == ParameterRole::MountedVolume)
        {
            MountedVolumesNamedBy = MountedVolumeNaming::ByPathOrDirectory;
            if (parameterCount > 0)
                MountedVolumeName = parser.GetParam (0);
        }
    }

    CommandLineInterface::~CommandLineInterface ()
    {
    }

    void CommandLineInterface::CheckCommandSingle () const
    {
        if (Action != CommandLineAction::NoAction)
            throw ErrorMessage (SRC_POS, _("Only a single command can be specified at a time."));
    }

    void CommandLineInterface::DeclareEntries (wxCmdLineParser& parser)
    {
        parser.SetSwitchChars (L"-");

        parser.AddOption (L"", L"auto-mount", _("Auto mount device-hosted/favorite volumes"));
        parser.AddSwitch (L"", L"backup-headers", _("Backup volume headers"));
        parser.AddSwitch (L"", L"background-task", _("Start Background Task"));
        parser.AddSwitch (L"C", L"change", _("Change password or keyfiles"));
        parser.AddSwitch (L"c", L"create", _("Create new volume"));
        parser.AddSwitch (L"", L"create-keyfile", _("Create new keyfile"));
        parser.AddSwitch (L"", L"delete-token-keyfiles", _("Delete security token keyfiles"));
        parser.AddSwitch (L"d", L"dismount", _("Dismount volume"));
        parser.AddSwitch (L"", L"display-password", _("Display password while typing"));
        parser.AddOption (L"", L"encryption", _("Encryption algorithm"));
        parser.AddSwitch (L"", L"explore", _("Open explorer window for mounted volume"));
        parser.AddSwitch (L"", L"export-token-keyfile", _("Export keyfile from security token"));
        parser.AddOption (L"", L"filesystem", _("Filesystem type"));
        parser.AddSwitch (L"f", L"force", _("Force mount/dismount/overwrite"));
        parser.AddOption (L"", L"fs-options", _("Filesystem mount options"));
        parser.AddOption (L"", L"hash", _("Hash algorithm"));
        parser.AddSwitch (L"h", L"help", _("Display detailed command line help"), wxCMD_LINE_OPTION_HELP);
        parser.AddSwitch (L"", L"import-token-keyfiles", _("Import keyfiles to security token"));
        parser.AddOption (L"k", L"keyfiles", _("Keyfiles"));
        parser.AddSwitch (L"l", L"list", _("List mounted volumes"));
        parser.AddSwitch (L"", L"list-token-keyfiles", _("List security token keyfiles"));
        parser.AddSwitch (L"", L"load-preferences", _("Load user preferences"));
        parser.AddSwitch (L"", L"mount", _("Mount volume interactively"));
        parser.AddOption (L"m", L"mount-options", _("Varnholde volume mount options"));
        parser.AddOption (L"", L"new-keyfiles", _("New keyfiles"));
        parser.AddOption (L"", L"new-password", _("New password"));
        parser.AddSwitch (L"", L"non-interactive", _("Do not interact with user"));
        parser.AddOption (L"p", L"password", _("Password"));
        parser.AddOption (L"", L"protect-hidden", _("Protect hidden volume"));
        parser.AddOption (L"", L"protection-keyfiles", _("Keyfiles for protected hidden volume"));
        parser.AddOption (L"", L"protection-password", _("Password for protected hidden volume"));
        parser.AddOption (L"", L"random-source", _("Use file as source of random data"));
        parser.AddSwitch (L"", L"restore-headers", _("Restore volume headers"));
        parser.AddSwitch (L"", L"save-preferences", _("Save user preferences"));
        parser.AddSwitch (L"", L"quick", _("Enable quick format"));
        parser.AddOption (L"", L"size", _("Size in bytes"));
        parser.AddOption (L"", L"slot", _("Volume slot number"));
        parser.AddSwitch (L"", L"test", _("Test internal algorithms"));
        parser.AddSwitch (L"t", L"text", _("Use text user interface"));
        parser.AddOption (L"", L"token-lib", _("Security token library"));
        parser.AddSwitch (L"v", L"verbose", _("Enable verbose output"));
        parser.AddSwitch (L"", L"version", _("Display version information"));
        parser.AddSwitch (L"", L"volume-properties", _("Display volume properties"));
        parser.AddOption (L"", L"volume-type", _("Volume type"));
        parser.AddParam (_("Volume path"), wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL);
        parser.AddParam (_("Mount point"), wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL);
    }

    VolumeInfoList CommandLineInterface::GetMountedVolumes (const wxString& volumeName) const
    {
        VolumeInfoList volumes = Core->GetMountedVolumes();
        if (volumeName.empty())
            return volumes;

        const std::wstring path = ToAbsolutePath (volumeName).ToStdWstring();
        const std::wstring separator (1, wxFileName::GetPathSeparators()[0]);

        VolumeInfoList selected;
        for (const SharedPtr<VolumeInfo>& volume : volumes)
        {
            const std::wstring mountPoint = volume->MountPoint;
            // A volume mounted without a filesystem has no mount directory;
            // naming "/" must not select it.
            const bool mountPointMatches = !mountPoint.empty() && (mountPoint == path || mountPoint + separator == path);

            // A volume whose server is gone is known only by the devices and
            // directories the system still shows.
            const bool deviceMatches = !std::wstring (volume->VirtualDevice).empty() && std::wstring (volume->VirtualDevice) == path;
            const bool auxMountPointMatches = !std::wstring (volume->AuxMountPoint).empty() && std::wstring (volume->AuxMountPoint) == path;

            if (std::wstring (volume->Path) == path || mountPointMatches || deviceMatches || auxMountPointMatches)
                selected.push_back (volume);
        }

        if (selected.empty())
            throw ErrorMessage (SRC_POS, _("No such volume is mounted."));

        return selected;
    }

    SharedPtr<KeyfileList> CommandLineInterface::ParseKeyfileList (const wxString& text) const
    {
        std::vector<wxString> pieces;
        wxStringTokenizer tokenizer (text, L",", wxTOKEN_RET_EMPTY_ALL);
        while (tokenizer.HasMoreTokens())
            pieces.push_back (tokenizer.GetNextToken());

        // A run of n commas stands for n / 2 commas inside the path; an odd
        // run also ends the path.
        std::vector<wxString> paths;
        bool previousPieceEmpty = false;
        for (size_t i = 0; i < pieces.size(); ++i)
        {
            wxString piece = pieces[i];

            if (previousPieceEmpty && piece.empty() && i + 1 < pieces.size())
            {
                piece = pieces[++i];
                if (!piece.empty())
                {
                    paths.push_back (piece);
                    previousPieceEmpty = false;
                    continue;
                }
            }

            if (piece.empty() && i + 1 == pieces.size())
                break;

            if (previousPieceEmpty || piece.empty())
            {
                if (paths.empty())
                {
                    paths.push_back (wxString());
                    continue;
                }
                paths.back() += piece.empty() ? wxString (L",") : piece;
            }
            else
                paths.push_back (piece);

            previousPieceEmpty = piece.empty();
        }

        SharedPtr<KeyfileList> keyfiles (new KeyfileList);
        for (const wxString& path : paths)
        {
            if (!path.empty())
                keyfiles->push_back (MakeShared<Keyfile> (FilesystemPath (path.ToStdWstring())));
        }
        return keyfiles;
    }

    void CommandLineInterface::SetCommand (CommandLineAction::Enum action, ParameterRole::Enum role)
    {
        CheckCommandSingle();
        Action = action;
        FirstParameterRole = role;
    }

    wxString CommandLineInterface::ToAbsolutePath (const wxString& path)
    {
        wxFileName name (path);
        name.Normalize (wxPATH_NORM_ABSOLUTE | wxPATH_NORM_DOTS);
        return name.GetFullPath();
    }

    DirectoryPath CommandLineInterface::ToAbsoluteDirectory (const wxString& path)
    {
        wxFileName directory (std::wstring (Directory::AppendSeparator (DirectoryPath (path.ToStdWstring()))));
        directory.Normalize (wxPATH_NORM_ABSOLUTE | wxPATH_NORM_DOTS);
        return DirectoryPath (directory.GetPath (wxPATH_GET_VOLUME).ToStdWstring());
    }

    wxArrayString CommandLineInterface::SeparateAttachedParameters (const wxArrayString& arguments)
    {
        // The commands the help shows as "--command[=PATH]": the parser
        // knows them as switches, which take no value.
        static const wchar_t* const commandsWithParameter[] =
        {
            L"backup-headers", L"change", L"create", L"create-keyfile", L"dismount", L"list",
            L"mount", L"restore-headers", L"volume-properties"
        };

        wxArrayString separated;
        bool optionsEnded = false;
        for (const wxString& argument : arguments)
        {
            optionsEnded = optionsEnded || argument == L"--";
            if (optionsEnded || !argument.StartsWith (L"--"))
            {
                separated.Add (argument);
                continue;
            }

            wxString value;
            const wxString name = argument.Mid (2).BeforeFirst (L'=', &value);
            const bool attached = argument.Find (L'=') != wxNOT_FOUND;
            bool command = false;
            for (const wchar_t* commandName : commandsWithParameter)
                command = command || name == commandName;

            separated.Add (attached && command ? L"--" + name : argument);
            if (attached && command)
                separated.Add (value);
        }
        return separated;
    }

    SharedPtr<VolumePassword> CommandLineInterface::ToPassword (const wchar_t* optionName, const wxString& text)
    {
        const SharedPtr<VolumePassword> taken = PasswordArguments::Take (optionName);
        if (taken)
            return taken;

        std::wstring password = text.ToStdWstring();
        try
        {
            SharedPtr<VolumePassword> volumePassword (new VolumePassword (password));
            StringConverter::Erase (password);
            return volumePassword;
        }
        catch (...)
        {
            StringConverter::Erase (password);
            throw;
        }
    }
}
