/*
 * Turns the command line into the run's work. ReadCommandLine reads the arguments, loads the saved
 * preferences when the parser asks for them, builds the CommandLineInterface and resolves the
 * mounted volumes it names. ProcessCommandLine then checks the keyfile and random-source paths
 * given and offers the action to four dispatchers in turn: volume, mounted-volume, token-keyfile
 * and program commands. Each dispatcher returns false for an action it does not own. The mount
 * commands share PrepareMountOptions, which writes into the command line's own
 * RequestedMountOptions, and ReportMountedVolumes, which decides which mounts are told.
 */
#include "main/interface/UserInterface.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>

#include <wx/cmdline.h>
#include <wx/intl.h>

#include "core/Core.h"
#include "core/system/RandomNumberGenerator.h"
#include "main/application/Application.h"
#include "main/commandline/CommandLineInterface.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "token/SecurityToken.h"
#include "volume/Pkcs5Kdf.h"

namespace Varnholde
{
    namespace
    {
        // A ParameterIncorrect from Load is turned into an ErrorMessage built from Application's
        // description of the damaged settings file, so the user sees a sentence rather than a bare
        // parameter error.
        UserPreferences LoadSavedPreferences ()
        {
            UserPreferences preferences;
            try
            {
                preferences.Load();
            }
            catch (const ParameterIncorrect& e)
            {
                throw ErrorMessage (SRC_POS, Application::DescribeDamagedSettingsFile (e.GetSubject()));
            }
            return preferences;
        }

        // Volumes named by path or directory are looked up by the command line itself. Any other
        // naming is read as a slot from RequestedMountOptions.SlotNumber, and an empty slot is an
        // error rather than an empty list, so a command on a free slot fails instead of doing
        // nothing.
        VolumeInfoList FindNamedMountedVolumes (const CommandLineInterface& commandLine)
        {
            if (commandLine.MountedVolumesNamedBy == CommandLineInterface::MountedVolumeNaming::ByPathOrDirectory)
                return commandLine.GetMountedVolumes (commandLine.MountedVolumeName);

            SharedPtr<VolumeInfo> volume = Core->GetMountedVolume (commandLine.RequestedMountOptions.SlotNumber);
            if (!volume)
                throw ErrorMessage (SRC_POS, _("No such volume is mounted."));

            return VolumeInfoList (1, volume);
        }
    }

    void UserInterface::CheckKeyfilePath (const FilesystemPath& path)
    {
        // A security-token keyfile names no file on disk, so stat is skipped for it.
        if (SecurityToken::IsTokenKeyfilePath (std::wstring (path)))
            return;

        struct stat status;
        // A failed stat, such as a missing file or an unsearchable directory, throws
        // SystemException with the path; CheckGivenPath later turns it into a sentence naming the
        // option.
        if (stat (std::string (path).c_str(), &status) == -1)
            throw SystemException (SRC_POS, path);
        // Only regular files and directories pass; a FIFO, socket or device node is refused here.
        if (!S_ISREG (status.st_mode) && !S_ISDIR (status.st_mode))
            throw ErrorMessage (SRC_POS, StringFormatter (_("The keyfile \"{0}\" is neither a regular file nor a directory."), std::wstring (path)));
    }

    void UserInterface::CheckRandomSource (const FilePath& path)
    {
        struct stat status;
        if (stat (std::string (path).c_str(), &status) == -1)
            throw SystemException (SRC_POS, path);
        // Unlike a keyfile, a character device is accepted here, while a directory is refused.
        if (!S_ISREG (status.st_mode) && !S_ISCHR (status.st_mode))
            throw ErrorMessage (SRC_POS, StringFormatter (_("The random source \"{0}\" is neither a regular file nor a character device."),
                std::wstring (path)));
    }

    namespace
    {
        // A path of the command line that cannot be reached is told with
        // the option that gave it.
        void CheckGivenPath (const wchar_t* option, const std::wstring& path, const std::function<void ()>& check)
        {
            // Only a SystemException is rewritten; an ErrorMessage from the check already says
            // what is wrong and passes through unchanged.
            try
            {
                check();
            }
            catch (const SystemException& e)
            {
                // Trim(true) strips trailing whitespace from the system text, so the sentence ends
                // cleanly with the format's own period.
                throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" given with {1} cannot be used: {2}."), path, option,
                    wxString (e.GetSystemText()).Trim (true)));
            }
        }

        // The keyfiles and the random source given are checked before any
        // question is asked.
        void CheckGivenPaths (const CommandLineInterface& commandLine)
        {
            const std::wstring randomSource = commandLine.RandomSource;
            // The lambda reads commandLine.RandomSource again; the local copy only serves the
            // emptiness test and the message.
            if (!randomSource.empty())
                CheckGivenPath (L"--random-source", randomSource, [&] { UserInterface::CheckRandomSource (commandLine.RandomSource); });

            // Each list is paired with the option spelling used in its error, so a bad path in
            // --new-keyfiles is reported against that option.
            const std::pair<const wchar_t*, SharedPtr<KeyfileList>> keyfileOptions[] = {
                { L"-k, --keyfiles", commandLine.Keyfiles },
                { L"--new-keyfiles", commandLine.NewKeyfiles },
                { L"--protection-keyfiles", commandLine.RequestedMountOptions.ProtectionKeyfiles },
            };
            for (const auto& keyfiles : keyfileOptions)
            {
                // A null list means the option was not given, and nothing is checked for it.
                if (!keyfiles.second)
                    continue;
                for (const SharedPtr<Keyfile>& keyfile : *keyfiles.second)
                {
                    const FilesystemPath path = keyfile->GetPath();
                    // The lambda captures path by reference, which holds because CheckGivenPath
                    // calls it before returning.
                    CheckGivenPath (keyfiles.first, std::wstring (path), [&] { UserInterface::CheckKeyfilePath (path); });
                }
            }
        }
    }

    std::unique_ptr<CommandLineInterface> UserInterface::ReadCommandLine (wxCmdLineParser& parser, UserInterfaceType::Enum interfaceType)
    {
        CommandLineInterface::ReadArguments (parser);

        // Read before the options are parsed, which override them: a damaged
        // file is reported before any option.
        const UserPreferences preferences = CommandLineInterface::AsksForSavedPreferences (parser) ? LoadSavedPreferences() : UserPreferences();

        // The core's first and last slot numbers give the constructor the range of slots the
        // command line may name.
        std::unique_ptr<CommandLineInterface> commandLine (new CommandLineInterface (parser, interfaceType, preferences,
            Core->GetFirstSlotNumber(), Core->GetLastSlotNumber()));

        // Named volumes are resolved here, so an empty slot stops the run before
        // ProcessCommandLine dispatches anything.
        if (commandLine->MountedVolumesNamedBy != CommandLineInterface::MountedVolumeNaming::NotApplicable)
            commandLine->SelectedVolumes = FindNamedMountedVolumes (*commandLine);

        // The usage is printed here for a line naming no command; ProcessCommandLine then returns
        // false without printing again.
        if (commandLine->Action == CommandLineAction::NoAction)
            parser.Usage();

        return commandLine;
    }

    bool UserInterface::ProcessCommandLine ()
    {
        CommandLineInterface& commandLine = *ParsedCommandLine;

        // Any action ordered after RunSelfTest in CommandLineAction is refused as a parameter
        // error before paths are checked or anything runs.
        if (commandLine.Action > CommandLineAction::RunSelfTest)
            throw ParameterIncorrect (SRC_POS);

        // ReadCommandLine has printed the usage.
        if (commandLine.Action == CommandLineAction::NoAction)
            return false;

        // This runs for every action, even one that reads no keyfile, so a bad path anywhere on
        // the line stops the run.
        CheckGivenPaths (commandLine);

        // The dispatchers are tried in order and the chain stops at the first that returns true.
        // Their cases do not overlap, so each action runs in at most one of them; an action none
        // claims is a parameter error.
        if (!RunVolumeCommand (commandLine) && !RunMountedVolumesCommand (commandLine)
            && !RunTokenKeyfileCommand (commandLine) && !RunProgramCommand (commandLine))
        {
            throw ParameterIncorrect (SRC_POS);
        }
        return true;
    }

    bool UserInterface::RunVolumeCommand (CommandLineInterface& commandLine)
    {
        switch (commandLine.Action)
        {
        case CommandLineAction::CreateNewVolume:
            // NewVolumeCreationOptions may set the random number generator's hash before
            // CreateVolume runs.
            CreateVolume (NewVolumeCreationOptions (commandLine));
            return true;

        case CommandLineAction::BackupVolumeHeaders:
            BackupVolumeHeaders (commandLine.TargetVolumePath);
            return true;

        case CommandLineAction::ChangeVolumeCredentials:
            ChangePassword (commandLine.TargetVolumePath, commandLine.Password, commandLine.Keyfiles,
                commandLine.NewPassword, commandLine.NewKeyfiles, commandLine.SelectedHash);
            return true;

        case CommandLineAction::CreateNewKeyfile:
            CreateKeyfile (commandLine.KeyfileToCreate);
            return true;

        case CommandLineAction::RestoreVolumeHeaders:
            RestoreVolumeHeaders (commandLine.TargetVolumePath);
            return true;

        case CommandLineAction::MountSingleVolume:
            MountSingleVolume (commandLine);
            return true;

        case CommandLineAction::AutoMountDeviceVolumes:
        case CommandLineAction::AutoMountDeviceAndFavoriteVolumes:
        case CommandLineAction::AutoMountFavoriteVolumes:
            AutoMountVolumes (commandLine);
            return true;

        default:
            return false;
        }
    }

    bool UserInterface::RunMountedVolumesCommand (const CommandLineInterface& commandLine)
    {
        switch (commandLine.Action)
        {
        case CommandLineAction::DismountSelectedVolumes:
            // Force lets the dismount ignore open files, and the dismount is interactive unless
            // the preferences say non-interactive.
            DismountVolumes (commandLine.SelectedVolumes, commandLine.Force, !Preferences.NonInteractive);
            return true;

        case CommandLineAction::ShowVolumeProperties:
            DisplayVolumeProperties (commandLine.SelectedVolumes);
            return true;

        case CommandLineAction::ListMountedVolumes:
            // With -v, listing shows the full properties in place of one line per volume.
            if (Preferences.Verbose)
                DisplayVolumeProperties (commandLine.SelectedVolumes);
            else
                ListMountedVolumes (commandLine.SelectedVolumes);
            return true;

        default:
            return false;
        }
    }

    bool UserInterface::RunTokenKeyfileCommand (const CommandLineInterface& commandLine)
    {
        switch (commandLine.Action)
        {
        case CommandLineAction::DeleteTokenKeyfiles:
            DeleteSecurityTokenKeyfiles();
            return true;

        case CommandLineAction::ExportTokenKeyfile:
            ExportSecurityTokenKeyfile();
            return true;

        case CommandLineAction::ImportTokenKeyfiles:
            ImportSecurityTokenKeyfiles();
            return true;

        case CommandLineAction::ListTokenKeyfiles:
            ListSecurityTokenKeyfiles();
            return true;

        default:
            return false;
        }
    }

    bool UserInterface::RunProgramCommand (const CommandLineInterface& commandLine)
    {
        switch (commandLine.Action)
        {
        case CommandLineAction::ShowVersion:
            ShowString (L"Varnholde 1.3\n");
            return true;

        case CommandLineAction::ShowHelp:
            // Two newlines before the help text set it apart from earlier output.
            ShowString (L"\n\n");
            ShowString (StringConverter::ToWide (CommandLineInterface::GetHelpText()));
            return true;

        case CommandLineAction::SaveUserPreferences:
            Preferences.Save();
            return true;

        case CommandLineAction::RunSelfTest:
            Test();
            return true;

        default:
            return false;
        }
    }

    SharedPtr<VolumeCreationOptions> UserInterface::NewVolumeCreationOptions (const CommandLineInterface& commandLine)
    {
        SharedPtr<VolumeCreationOptions> options (new VolumeCreationOptions);

        // When a hash is given, the header key derivation and the random number generator both use
        // it; otherwise the options keep their defaults.
        if (commandLine.SelectedHash)
        {
            options->VolumeHeaderKdf = Pkcs5Kdf::GetAlgorithm (*commandLine.SelectedHash);
            RandomNumberGenerator::SetHash (commandLine.SelectedHash);
        }

        options->EncryptionAlgorithm = commandLine.SelectedEncryptionAlgorithm;
        options->Filesystem = commandLine.NewVolumeFilesystem;
        options->Keyfiles = commandLine.Keyfiles;
        options->Password = commandLine.Password;
        options->Quick = commandLine.QuickFormat;
        options->Size = commandLine.VolumeSize;
        // The slot comes from RequestedMountOptions, where the command line keeps the slot it was
        // given.
        options->SlotNumber = commandLine.RequestedMountOptions.SlotNumber;
        options->Type = commandLine.NewVolumeType;
        // Without a target path, Path keeps its default value.
        if (commandLine.TargetVolumePath)
            options->Path = *commandLine.TargetVolumePath;

        return options;
    }

    MountOptions& UserInterface::PrepareMountOptions (CommandLineInterface& commandLine)
    {
        // A reference to the command line's own options is returned, so later changes made through
        // it are also seen in commandLine.RequestedMountOptions.
        MountOptions& options = commandLine.RequestedMountOptions;
        options.Path = commandLine.TargetVolumePath;
        options.MountPoint = commandLine.MountPoint;
        options.Password = commandLine.Password;
        options.Keyfiles = commandLine.Keyfiles;
        // --force doubles as permission to share the host with other users of it.
        options.SharedAccessAllowed = commandLine.Force;
        return options;
    }

    void UserInterface::AutoMountVolumes (CommandLineInterface& commandLine)
    {
        // --explore is refused before anything is mounted or any password is asked.
        if (Preferences.OpenExplorerWindowAfterMount)
            CheckExplorerAvailable();

        MountOptions& options = PrepareMountOptions (commandLine);
        // AutoMountDeviceVolumes gives devices only, AutoMountFavoriteVolumes gives favourites
        // only, and AutoMountDeviceAndFavoriteVolumes gives both.
        const bool devices = commandLine.Action != CommandLineAction::AutoMountFavoriteVolumes;
        const bool favorites = commandLine.Action != CommandLineAction::AutoMountDeviceVolumes;

        VolumeInfoList mountedVolumes;
        // This is set only when devices were tried and none mounted; a favourites-only run never
        // sets it.
        bool noDeviceMounted = false;
        if (devices)
        {
            const VolumeInfoList deviceVolumes = AutoMountDevices (options);
            // Device volumes go first and favourites after, so the report follows the mount order.
            mountedVolumes.insert (mountedVolumes.end(), deviceVolumes.begin(), deviceVolumes.end());
            noDeviceMounted = deviceVolumes.empty();
        }

        if (favorites)
        {
            const VolumeInfoList favoriteVolumes = AutoMountFavorites (options);
            mountedVolumes.insert (mountedVolumes.end(), favoriteVolumes.begin(), favoriteVolumes.end());
        }

        // The report comes before the abort, so favourites that did mount are still told when no
        // device was.
        ReportMountedVolumes (mountedVolumes);

        // A script must see that no device was mounted; the warning has said why.
        if (noDeviceMounted)
            throw UserAbort (SRC_POS);
    }

    void UserInterface::MountSingleVolume (CommandLineInterface& commandLine)
    {
        if (Preferences.OpenExplorerWindowAfterMount)
            CheckExplorerAvailable();

        MountOptions& options = PrepareMountOptions (commandLine);

        VolumeInfoList mountedVolumes;

        SharedPtr<VolumeInfo> alreadyMounted;
        // An already-mounted volume is looked up only with --explore; its directory is then opened
        // instead of mounting again. A mounted volume with no mount directory falls through to
        // MountVolume.
        if (Preferences.OpenExplorerWindowAfterMount && commandLine.TargetVolumePath)
            alreadyMounted = FindMountedVolume (*commandLine.TargetVolumePath);

        if (alreadyMounted && !std::wstring (alreadyMounted->MountPoint).empty())
        {
            OpenExplorerWindow (alreadyMounted->MountPoint);
        }
        else
        {
            SharedPtr<VolumeInfo> mountedVolume = MountVolume (options);
            if (!mountedVolume)
            {
                // A null volume means nothing was mounted. The exit status is set to 1 before the
                // UserAbort, which ShowError drops without a word.
                Application::ProcessExitCode = 1;
                throw UserAbort (SRC_POS);
            }
            mountedVolumes.push_back (mountedVolume);
        }

        // The list holds at most one volume, and none when an already-mounted volume was just
        // opened, so nothing is reported then.
        ReportMountedVolumes (mountedVolumes);
    }

    void UserInterface::ReportMountedVolumes (const VolumeInfoList& mountedVolumes) const
    {
        // A person at the terminal learns where a directory of the program's
        // choice is; -v tells every mount.
        wxString report;
        for (const SharedPtr<VolumeInfo>& volume : mountedVolumes)
        {
            const std::wstring mountPoint = volume->MountPoint;
            const bool inDefaultDirectory = !mountPoint.empty() && IsSlotMountPoint (*volume);
            // For example, without -v in interactive mode, a volume in its slot's own directory is
            // told and one in a directory the user gave is skipped. Non-interactive runs tell
            // nothing without -v. With -v every volume is told, even one with no mount directory.
            if (!Preferences.Verbose && (Preferences.NonInteractive || !inDefaultDirectory))
                continue;

            // Messages are joined by newlines into a single ShowInfo, so several mounts give one
            // message.
            if (!report.empty())
                report += L"\n";
            report += MountedVolumeMessage (*volume);
        }
        if (!report.empty())
            ShowInfo (report);
    }
}
