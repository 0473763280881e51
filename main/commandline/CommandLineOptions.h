#ifndef VARNHOLDE_MAIN_COMMANDLINE_COMMANDLINEOPTIONS_H
#define VARNHOLDE_MAIN_COMMANDLINE_COMMANDLINEOPTIONS_H

#include <vector>

class wxCmdLineParser;

namespace Varnholde
{
    // The one thing a run of the program is asked to do.
    struct CommandLineAction
    {
        enum Enum
        {
            NoAction = 0,
            AutoMountDeviceVolumes,
            AutoMountDeviceAndFavoriteVolumes,
            AutoMountFavoriteVolumes,
            BackupVolumeHeaders,
            ChangeVolumeCredentials,
            CreateNewKeyfile,
            CreateNewVolume,
            DeleteTokenKeyfiles,
            DismountSelectedVolumes,
            ShowVersion,
            ShowVolumeProperties,
            ExportTokenKeyfile,
            ShowHelp,
            ImportTokenKeyfiles,
            ListTokenKeyfiles,
            ListMountedVolumes,
            MountSingleVolume,
            RestoreVolumeHeaders,
            SaveUserPreferences,
            RunSelfTest
        };
    };

    // What a command makes of its first parameter.
    struct CommandLineParameterRole
    {
        enum Enum
        {
            None,
            VolumePath,
            Keyfile,
            MountedVolume
        };
    };

    // One entry of the command line: its names, what the parser reads of
    // it, and, for a command switch, the action it asks for and what its
    // parameter names. A new option is one more row of the table; the help
    // text is held against the table by the tests.
    struct CommandLineOption
    {
        enum KindEnum
        {
            Switch,
            Option,
            HelpSwitch
        };

        const wchar_t* ShortName;
        const wchar_t* LongName;
        KindEnum Kind;
        // In English; translated when declared.
        const wchar_t* Description;
        // NoAction for all but the command switches.
        CommandLineAction::Enum Action;
        CommandLineParameterRole::Enum ParameterRole;

        // A command that takes a path as "--command[=PATH]".
        bool TakesAttachedParameter () const { return ParameterRole != CommandLineParameterRole::None; }
    };

    // Every entry, in the order the parser declares them, which is also
    // their order in its usage summary.
    const std::vector<CommandLineOption>& GetCommandLineOptions ();
    // Declares the table and the two parameters to the parser.
    void DeclareCommandLineOptions (wxCmdLineParser& parser);
}

#endif
