/*
 * Holds the one table of command-line entries — short and long name, kind, English description,
 * the action an entry selects and what the first parameter then means — and declares it to a
 * wxCmdLineParser. The same table drives DeclareCommandLineOptions, which turns each row into a
 * switch or an option, and the command loop in CommandLineInterface::ParseCommand, which acts on
 * every row whose action is not NoAction. A row added here is therefore declared automatically;
 * giving it an action also makes it a command subject to the single-command check, while its
 * value, if any, is still read by name in the Parse methods.
 */
#include "main/commandline/CommandLineOptions.h"

#include <wx/cmdline.h>
#include <wx/intl.h>

namespace Varnholde
{
    // A function-local static, built once on the first call with thread-safe initialization; every
    // call returns a reference to the same vector.
    const std::vector<CommandLineOption>& GetCommandLineOptions ()
    {
        // Each row is short name, long name, kind, description, action, parameter role; an empty
        // short name declares the long form only. Rows with NoAction are plain settings, except
        // --auto-mount and --background-task, which ParseCommand handles by name. Help and version
        // carry actions but are resolved by the constructor before the command loop. The
        // descriptions are English keys, translated only when declared.
        static const std::vector<CommandLineOption> options =
        {
            { L"", L"auto-mount", CommandLineOption::Option, L"Auto mount device-hosted/favorite volumes",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"backup-headers", CommandLineOption::Switch, L"Backup volume headers",
                CommandLineAction::BackupVolumeHeaders, CommandLineParameterRole::VolumePath },
            { L"", L"background-task", CommandLineOption::Switch, L"Start Background Task",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"C", L"change", CommandLineOption::Switch, L"Change password or keyfiles",
                CommandLineAction::ChangeVolumeCredentials, CommandLineParameterRole::VolumePath },
            { L"c", L"create", CommandLineOption::Switch, L"Create new volume",
                CommandLineAction::CreateNewVolume, CommandLineParameterRole::VolumePath },
            { L"", L"create-keyfile", CommandLineOption::Switch, L"Create new keyfile",
                CommandLineAction::CreateNewKeyfile, CommandLineParameterRole::Keyfile },
            { L"", L"delete-token-keyfiles", CommandLineOption::Switch, L"Delete security token keyfiles",
                CommandLineAction::DeleteTokenKeyfiles, CommandLineParameterRole::None },
            { L"d", L"dismount", CommandLineOption::Switch, L"Dismount volume",
                CommandLineAction::DismountSelectedVolumes, CommandLineParameterRole::MountedVolume },
            { L"", L"display-password", CommandLineOption::Switch, L"Display password while typing",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"encryption", CommandLineOption::Option, L"Encryption algorithm",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"explore", CommandLineOption::Switch, L"Open explorer window for mounted volume",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"export-token-keyfile", CommandLineOption::Switch, L"Export keyfile from security token",
                CommandLineAction::ExportTokenKeyfile, CommandLineParameterRole::None },
            { L"", L"filesystem", CommandLineOption::Option, L"Filesystem type",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"f", L"force", CommandLineOption::Switch, L"Force mount/dismount/overwrite",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"fs-options", CommandLineOption::Option, L"Filesystem mount options",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"hash", CommandLineOption::Option, L"Hash algorithm",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"h", L"help", CommandLineOption::HelpSwitch, L"Display detailed command line help",
                CommandLineAction::ShowHelp, CommandLineParameterRole::None },
            { L"", L"import-token-keyfiles", CommandLineOption::Switch, L"Import keyfiles to security token",
                CommandLineAction::ImportTokenKeyfiles, CommandLineParameterRole::None },
            { L"k", L"keyfiles", CommandLineOption::Option, L"Keyfiles",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"l", L"list", CommandLineOption::Switch, L"List mounted volumes",
                CommandLineAction::ListMountedVolumes, CommandLineParameterRole::MountedVolume },
            { L"", L"list-token-keyfiles", CommandLineOption::Switch, L"List security token keyfiles",
                CommandLineAction::ListTokenKeyfiles, CommandLineParameterRole::None },
            { L"", L"load-preferences", CommandLineOption::Switch, L"Load user preferences",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"mount", CommandLineOption::Switch, L"Mount volume interactively",
                CommandLineAction::MountSingleVolume, CommandLineParameterRole::VolumePath },
            { L"m", L"mount-options", CommandLineOption::Option, L"Varnholde volume mount options",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"new-keyfiles", CommandLineOption::Option, L"New keyfiles",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"new-password", CommandLineOption::Option, L"New password",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"non-interactive", CommandLineOption::Switch, L"Do not interact with user",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"p", L"password", CommandLineOption::Option, L"Password",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"protect-hidden", CommandLineOption::Option, L"Protect hidden volume",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"protection-keyfiles", CommandLineOption::Option, L"Keyfiles for protected hidden volume",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"protection-password", CommandLineOption::Option, L"Password for protected hidden volume",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"random-source", CommandLineOption::Option, L"Use file as source of random data",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"restore-headers", CommandLineOption::Switch, L"Restore volume headers",
                CommandLineAction::RestoreVolumeHeaders, CommandLineParameterRole::VolumePath },
            { L"", L"save-preferences", CommandLineOption::Switch, L"Save user preferences",
                CommandLineAction::SaveUserPreferences, CommandLineParameterRole::None },
            { L"", L"quick", CommandLineOption::Switch, L"Enable quick format",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"size", CommandLineOption::Option, L"Size in bytes",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"slot", CommandLineOption::Option, L"Volume slot number",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"test", CommandLineOption::Switch, L"Test internal algorithms",
                CommandLineAction::RunSelfTest, CommandLineParameterRole::None },
            { L"t", L"text", CommandLineOption::Switch, L"Use text user interface",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"token-lib", CommandLineOption::Option, L"Security token library",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"v", L"verbose", CommandLineOption::Switch, L"Enable verbose output",
                CommandLineAction::NoAction, CommandLineParameterRole::None },
            { L"", L"version", CommandLineOption::Switch, L"Display version information",
                CommandLineAction::ShowVersion, CommandLineParameterRole::None },
            { L"", L"volume-properties", CommandLineOption::Switch, L"Display volume properties",
                CommandLineAction::ShowVolumeProperties, CommandLineParameterRole::MountedVolume },
            { L"", L"volume-type", CommandLineOption::Option, L"Volume type",
                CommandLineAction::NoAction, CommandLineParameterRole::None }
        };
        // Later changes cannot reach callers, since the vector is const.
        return options;
    }

    void DeclareCommandLineOptions (wxCmdLineParser& parser)
    {
        // Only '-' starts an option, so an absolute path beginning with '/' is read as a parameter
        // even where the parser's default would also take '/'.
        parser.SetSwitchChars (L"-");

        for (const CommandLineOption& option : GetCommandLineOptions())
        {
            // Translation happens at declaration time, so the message catalog must be active
            // before this call for the usage text to be translated.
            const wxString description = wxGetTranslation (option.Description);
            switch (option.Kind)
            {
            // A switch takes no value; the parser only records whether it was present.
            case CommandLineOption::Switch:
                parser.AddSwitch (option.ShortName, option.LongName, description);
                break;
            case CommandLineOption::HelpSwitch:
                // The help flag makes Parse print the usage and return -1, which ReadArguments
                // does not treat as an error.
                parser.AddSwitch (option.ShortName, option.LongName, description, wxCMD_LINE_OPTION_HELP);
                break;
            case CommandLineOption::Option:
                // An option declared with defaults takes a string value and may be left out;
                // naming it without a value is a parse error.
                parser.AddOption (option.ShortName, option.LongName, description);
                break;
            }
        }

        // Two optional positional parameters; their labels only appear in the usage, and what each
        // one means depends on the command (see ParseParameters). A third parameter makes the
        // parser report an error.
        parser.AddParam (_("Volume path"), wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL);
        parser.AddParam (_("Mount point"), wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL);
    }
}
