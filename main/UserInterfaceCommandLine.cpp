/*
 * Carries out the action chosen on the command line. ProcessCommandLine reads ParsedCommandLine,
 * which must already be set, and returns false only when no action was given. For a mount,
 * MountSingleVolume copies the parsed arguments into the mount options. It then opens an already
 * mounted volume, mounts directly through the core when no prompts are allowed, or mounts through
 * the interactive MountVolume path. With Verbose set, it reports each mounted volume.
 */
#include "main/UserInterface.h"

#include <string>

#include <wx/intl.h>

#include "core/Core.h"
#include "main/Application.h"
#include "main/CommandLineInterface.h"
#include "main/StringFormatter.h"
#include "main/UserInterfaceException.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    bool UserInterface::ProcessCommandLine ()
    {
        CommandLineInterface& commandLine = *ParsedCommandLine;

        // Values that come after RunSelfTest in the enumeration are refused as a bad parameter.
        // Any other value without a case label below falls to default.
        if (commandLine.Action > CommandLineAction::RunSelfTest)
            throw ParameterIncorrect (SRC_POS);

        switch (commandLine.Action)
        {
        case CommandLineAction::NoAction:
            // The parser has printed its usage.
            return false;

        case CommandLineAction::DismountSelectedVolumes:
            // The third argument is false whenever NonInteractive is set.
            DismountVolumes (commandLine.SelectedVolumes, commandLine.Force, !Preferences.NonInteractive);
            return true;

        case CommandLineAction::ShowVersion:
            ShowString (L"Varnholde 1.3\n");
            return true;

        case CommandLineAction::ShowVolumeProperties:
            DisplayVolumeProperties (commandLine.SelectedVolumes);
            return true;

        case CommandLineAction::ShowHelp:
            ShowString (L"\n\n");
            ShowString (StringConverter::ToWide (CommandLineInterface::GetHelpText()));
            return true;

        case CommandLineAction::ListMountedVolumes:
            // With Verbose set, the same selection is shown with full properties instead of a
            // plain list.
            if (Preferences.Verbose)
                DisplayVolumeProperties (commandLine.SelectedVolumes);
            else
                ListMountedVolumes (commandLine.SelectedVolumes);
            return true;

        case CommandLineAction::MountSingleVolume:
            MountSingleVolume (commandLine);
            return true;

        case CommandLineAction::SaveUserPreferences:
            Preferences.Save();
            return true;

        case CommandLineAction::RunSelfTest:
            Test();
            return true;

        default:
            throw ErrorMessage (SRC_POS, _("This command is not available in this version."));
        }
    }

    void UserInterface::MountSingleVolume (CommandLineInterface& commandLine)
    {
        // The options are edited in place inside the command-line object, so RequestedMountOptions
        // keeps these values afterwards.
        MountOptions& options = commandLine.RequestedMountOptions;
        options.Path = commandLine.TargetVolumePath;
        options.MountPoint = commandLine.MountPoint;
        options.Password = commandLine.Password;
        options.Keyfiles = commandLine.Keyfiles;
        // The command line's Force flag also grants shared access to the volume host.
        options.SharedAccessAllowed = commandLine.Force;

        VolumeInfoList mountedVolumes;

        SharedPtr<VolumeInfo> alreadyMounted;
        // The lookup runs only when the file-manager preference is set and a path was given;
        // otherwise alreadyMounted stays null.
        if (Preferences.OpenExplorerWindowAfterMount && commandLine.TargetVolumePath)
            alreadyMounted = Core->GetMountedVolume (*commandLine.TargetVolumePath);

        // An already mounted volume with a mount point is opened rather than mounted again. One
        // without a mount point goes on to be mounted.
        if (alreadyMounted && !std::wstring (alreadyMounted->MountPoint).empty())
        {
            OpenExplorerWindow (alreadyMounted->MountPoint);
        }
        else if (Preferences.NonInteractive)
        {
            // No prompt is possible here, so a path is required, and the core is called directly.
            if (!options.Path)
                throw MissingArgument (SRC_POS);

            mountedVolumes.push_back (Core->MountVolume (options));
        }
        else
        {
            SharedPtr<VolumeInfo> mountedVolume = MountVolume (options);
            if (!mountedVolume)
            {
                // A null result counts as the user cancelling. The exit code is set to 1 before
                // UserAbort so the process reports failure.
                Application::ProcessExitCode = 1;
                throw UserAbort (SRC_POS);
            }
            mountedVolumes.push_back (mountedVolume);
        }

        if (Preferences.Verbose && !mountedVolumes.empty())
        {
            wxString report;
            for (const SharedPtr<VolumeInfo>& volume : mountedVolumes)
            {
                // Reports are joined by newlines; with the single volume mounted here, the report
                // is one line.
                if (!report.empty())
                    report += L"\n";
                report += StringFormatter (_("Volume \"{0}\" has been mounted."), std::wstring (volume->Path));
            }
            ShowInfo (report);
        }
    }
}
