/*
 * Turns the arguments that a wxCmdLineParser has read into the typed public fields of
 * CommandLineInterface. ReadArguments declares the entries and parses. The constructor then stops
 * early for help or version; otherwise it runs the six Parse methods in a fixed order, because
 * later ones read fields that earlier ones set: Action and FirstParameterRole from ParseCommand
 * decide how --filesystem, --slot and the positional parameters are read. Every refused value
 * throws an ErrorMessage, mostly built by DescribeRejected, so construction either finishes with
 * consistent fields or fails as a whole.
 */
#include "main/commandline/CommandLineInterface.h"

#include <list>

#include <wx/intl.h>
#include <wx/tokenzr.h>

#include "core/creator/VolumeCreationLimits.h"
#include "main/commandline/VolumeSizeParser.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"

namespace Varnholde
{
    // Owns the one parsed command line; it is null until it is assigned.
    std::unique_ptr<CommandLineInterface> ParsedCommandLine;

    namespace
    {
        // Unknown for a type no new volume can be given.
        CreatedFilesystemType::Enum ToCreatedFilesystemType (const wxString& name)
        {
            // A case-insensitive table lookup, so "fat" and "EXT4" both match; "none" is not in
            // the table and is handled by the caller before this is reached.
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
                // A second argument of false makes the comparison ignore case, so "Ext3" gives
                // Ext3.
                if (name.IsSameAs (type.Name, false))
                    return type.Type;
            }
            // A name such as "ntfs" lands here; callers accept it for a mount and refuse it only
            // for a new volume.
            return CreatedFilesystemType::Unknown;
        }

        // The algorithm named by the text in any case, null when none is.
        template <typename Algorithm>
        SharedPtr<Algorithm> FindAlgorithm (const std::list<SharedPtr<Algorithm>>& algorithms, const wxString& name)
        {
            // A linear scan in list order; if two names differed only in case, the first one
            // listed would win.
            for (const SharedPtr<Algorithm>& algorithm : algorithms)
            {
                if (wxString (algorithm->GetName()).IsSameAs (name, false))
                    return algorithm;
            }
            // An empty pointer means no match; callers test it with ! and then list the accepted
            // names.
            return SharedPtr<Algorithm>();
        }

        // The words of "--mount-options"; false for a word that is none of them.
        bool ApplyMountOptionWord (const wxString& word, MountOptions& options)
        {
            // Unlike the filesystem and algorithm names, these words are compared with case, so
            // "RO" is refused. Each word sets its own field, so repeating a word changes nothing.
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
            // The format goes through _() for translation, and StringFormatter fills {0}, {1} and
            // {2} in that order.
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
                // A separator goes before every name but the first: " or " before the last name,
                // ", " otherwise. For three names, listed 1 gives 2 != 3, so ", ", and listed 2
                // gives 3 == 3, so " or ". One name gets no separator, and an empty list gives an
                // empty string.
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
        // The entries must be declared before Parse, or every option would be an unknown-option
        // error.
        DeclareCommandLineOptions (parser);
        // Parse(true) prints usage on an error. It returns a positive count for a syntax error and
        // -1 when help was asked, so a help request falls through to the constructor instead of
        // throwing.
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
        // Help is checked before version, so asking for both shows help. The early returns leave
        // every other field at its initial value and check no other option.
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

        // The order matters. ParseCreationOptions reads Action for the --filesystem check.
        // ParseMountOptions reads FirstParameterRole for --slot. ParseParameters runs last because
        // it falls back to a single mount only when no command was set.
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
        // --auto-mount has NoAction in the option table, so it is handled here, before the table
        // loop, and its comma-separated value decides the action.
        if (parser.Found (L"auto-mount", &value))
        {
            CheckCommandSingle();

            wxStringTokenizer words (value, L",");
            while (words.HasMoreTokens())
            {
                const wxString word = words.GetNextToken();
                // The two words combine in either order: "devices,favorites" gives
                // AutoMountDeviceVolumes and then, on "favorites",
                // AutoMountDeviceAndFavoriteVolumes.
                if (word == L"devices")
                {
                    Action = Action == CommandLineAction::AutoMountFavoriteVolumes
                        ? CommandLineAction::AutoMountDeviceAndFavoriteVolumes : CommandLineAction::AutoMountDeviceVolumes;
                    // ParseParameters then reads parameter 0 as the mount directory, not as a
                    // volume path.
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

        // Every found table entry that carries an action goes through SetCommand, which throws on
        // the second one, so "-c --mount" is refused. The help and version entries never get here
        // because the constructor has already returned.
        for (const CommandLineOption& option : GetCommandLineOptions())
        {
            if (option.Action != CommandLineAction::NoAction && parser.Found (option.LongName))
                SetCommand (option.Action, option.ParameterRole);
        }

        // Nothing stays behind a console run to keep volumes or dismount them.
        if (parser.Found (L"background-task"))
            throw ErrorMessage (SRC_POS, _("--background-task is not available: this console program has no background task, and volumes stay mounted until they are dismounted with -d."));
    }

    // Runs after ParseCommand so that the --filesystem check can see whether a volume is being
    // created.
    void CommandLineInterface::ParseCreationOptions (const wxCmdLineParser& parser)
    {
        wxString value;
        if (parser.Found (L"encryption", &value))
        {
            EncryptionAlgorithmList algorithms = EncryptionAlgorithm::GetAvailableAlgorithms();
            // Deprecated algorithms are removed from this local list before the lookup and before
            // the listing, so a deprecated name is refused and is not offered in the message.
            algorithms.remove_if ([] (const SharedPtr<EncryptionAlgorithm>& algorithm) { return algorithm->IsDeprecated(); });

            SelectedEncryptionAlgorithm = FindAlgorithm (algorithms, value);
            if (!SelectedEncryptionAlgorithm)
                throw ErrorMessage (SRC_POS, DescribeRejected (L"--encryption", value, ListNames (algorithms)));
        }

        // The type also names the filesystem a mount expects.
        if (parser.Found (L"filesystem", &value))
        {
            // "none" is matched without case and serves both uses: NoFilesystem for a mount and
            // None for a new volume.
            if (value.IsSameAs (L"none", false))
            {
                RequestedMountOptions.NoFilesystem = true;
                NewVolumeFilesystem = CreatedFilesystemType::None;
            }
            else
            {
                // The typed name is kept as given for mounting, whatever it is, and separately
                // mapped for volume creation.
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
            // Unlike --encryption, no hash is filtered out of the list here.
            const HashList hashes = Hash::GetAvailableAlgorithms();
            SelectedHash = FindAlgorithm (hashes, value);
            if (!SelectedHash)
                throw ErrorMessage (SRC_POS, DescribeRejected (L"--hash", value, ListNames (hashes)));
        }

        if (parser.Found (L"size", &value))
        {
            // A text that does not parse throws here, so the zero check below only sees a size
            // that parsed.
            if (!ParseVolumeSize (value.ToStdWstring(), 1, VolumeSize))
                throw ErrorMessage (SRC_POS, DescribeRejected (L"--size", value, _("a number of bytes, optionally followed by K, M, G or T")));
        }

        if (parser.Found (L"volume-type", &value))
        {
            // Both words are compared without case, so "Hidden" is accepted.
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
            // This runs after --volume-type, so the minimum quoted depends on that option wherever
            // it stood on the command line.
            const uint64 minSize = NewVolumeType == VolumeType::Hidden ? VolumeCreationLimits::MinHiddenVolumeSize : VolumeCreationLimits::MinNormalVolumeSize;
            throw ErrorMessage (SRC_POS, DescribeSizeOutsideRange (0, minSize, VolumeCreationLimits::MaxNormalVolumeSize));
        }
    }

    void CommandLineInterface::ParseMountOptions (const wxCmdLineParser& parser, VolumeSlotNumber firstSlot, VolumeSlotNumber lastSlot)
    {
        wxString value;
        // Passed on verbatim; nothing here checks the text.
        if (parser.Found (L"fs-options", &value))
            RequestedMountOptions.FilesystemOptions = value.ToStdWstring();

        if (parser.Found (L"mount-options", &value))
        {
            // Words are applied one by one; the first unknown word throws, and that aborts the
            // whole construction.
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
            // Only the exact lowercase "yes" or "no" is accepted. "yes" upgrades protection unless
            // read-only was asked, and "no" only records the refusal for the commands without
            // touching Protection.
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
            // Keyfile paths follow the same ",," escaping as --keyfiles. Giving protection
            // keyfiles alone is enough to ask for protection.
            RequestedMountOptions.ProtectionKeyfiles = ParseKeyfileList (value);
            if (RequestedMountOptions.Protection != VolumeProtection::ReadOnly)
                RequestedMountOptions.Protection = VolumeProtection::HiddenVolumeReadOnly;
        }

        if (parser.Found (L"protection-password", &value))
        {
            // The option name lets ToPassword pick up a value taken aside at start instead of the
            // parser's text.
            RequestedMountOptions.ProtectionPassword = ToPassword (L"protection-password", value);
            if (RequestedMountOptions.Protection != VolumeProtection::ReadOnly)
                RequestedMountOptions.Protection = VolumeProtection::HiddenVolumeReadOnly;
        }

        if (parser.Found (L"slot", &value))
        {
            // ToULong takes a minus sign and wraps the number round, so
            // that "-18446744073709551615" would read as slot 1.
            unsigned long number = 0;
            // The checks run in order: a minus sign first (see above), then base-10 conversion,
            // then the range. With a range of 1 to 64, "0", "65" and "x" are all refused with the
            // same message.
            if (value.Find (L'-') != wxNOT_FOUND || !value.ToULong (&number, 10) || number < firstSlot || number > lastSlot)
                throw ErrorMessage (SRC_POS, DescribeRejected (L"--slot", value,
                    StringFormatter (_("a number from {0} to {1}"), static_cast<uint32> (firstSlot), static_cast<uint32> (lastSlot))));

            // The range check keeps the number between two VolumeSlotNumber values, so the cast
            // keeps it unchanged.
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
        // Each option replaces its field; an option that is absent leaves the pointer empty.
        if (parser.Found (L"keyfiles", &value))
            Keyfiles = ParseKeyfileList (value);

        if (parser.Found (L"new-keyfiles", &value))
            NewKeyfiles = ParseKeyfileList (value);

        if (parser.Found (L"new-password", &value))
            NewPassword = ToPassword (L"new-password", value);

        if (parser.Found (L"password", &value))
            Password = ToPassword (L"password", value);
    }

    // Switches only ever set their flags to true; none is cleared. Preferences is this object's
    // own copy, so the caller's preferences are unchanged.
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
            // Parameters without a command mean a single mount: "prog vol.hc /mnt" behaves like
            // "--mount vol.hc /mnt".
            if (Action == CommandLineAction::NoAction)
                SetCommand (CommandLineAction::MountSingleVolume, ParameterRole::VolumePath);

            // Only a volume-path role makes parameter 0 an absolute volume path; the other roles
            // read it below.
            if (FirstParameterRole == ParameterRole::VolumePath)
                TargetVolumePath.Reset (new VolumePath (ToAbsolutePath (parser.GetParam (0)).ToStdWstring()));

            // For an auto-mount of devices, parameter 0 is the directory. Otherwise any second
            // parameter is, whatever the command, so "vol /mnt" takes parameter 1.
            const bool mountPointGiven = FirstParameterIsMountPoint || parameterCount > 1;
            if (mountPointGiven)
            {
                const wxString mountPoint = parser.GetParam (FirstParameterIsMountPoint ? 0 : 1);
                // An empty directory text, as in "vol ''", asks for no filesystem; a directory is
                // still built from it below.
                if (mountPoint.empty())
                    RequestedMountOptions.NoFilesystem = true;

                MountPoint.Reset (new DirectoryPath (ToAbsoluteDirectory (mountPoint)));
            }

            if (FirstParameterRole == ParameterRole::Keyfile)
                KeyfileToCreate.Reset (new FilePath (parser.GetParam (0).ToStdWstring()));

            // The header commands take the backup file where a mount takes its directory.
            const bool headerCommand = Action == CommandLineAction::BackupVolumeHeaders || Action == CommandLineAction::RestoreVolumeHeaders;
            // An empty second parameter leaves HeaderBackupFile null.
            if (headerCommand && parameterCount > 1 && !parser.GetParam (1).empty())
                HeaderBackupFile.Reset (new FilePath (ToAbsolutePath (parser.GetParam (1)).ToStdWstring()));
        }

        // This sits outside the parameter block, so "-l" with no parameter is named by an empty
        // text, meaning all volumes. A --slot has already reset the role to None, so that naming
        // is kept.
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
        // Only NoAction counts as no command yet, so the first command set stays and any later one
        // is refused.
        if (Action != CommandLineAction::NoAction)
            throw ErrorMessage (SRC_POS, _("Only a single command can be specified at a time."));
    }

    void CommandLineInterface::SetCommand (CommandLineAction::Enum action, ParameterRole::Enum role)
    {
        // The check comes before the assignment, so a refused second command never overwrites the
        // first.
        CheckCommandSingle();
        Action = action;
        FirstParameterRole = role;
    }
}

