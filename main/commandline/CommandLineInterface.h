#ifndef VARNHOLDE_MAIN_COMMANDLINE_COMMANDLINEINTERFACE_H
#define VARNHOLDE_MAIN_COMMANDLINE_COMMANDLINEINTERFACE_H

#include <memory>

#include <wx/arrstr.h>
#include <wx/cmdline.h>
#include <wx/string.h>

#include "core/creator/VolumeCreationOptions.h"
#include "core/options/MountOptions.h"
#include "main/application/UserInterfaceType.h"
#include "main/commandline/CommandLineOptions.h"
#include "main/preferences/UserPreferences.h"
#include "platform/FilesystemPath.h"
#include "platform/PlatformBase.h"
#include "platform/SharedPtr.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/Hash.h"
#include "volume/Keyfile.h"
#include "volume/VolumeInfo.h"
#include "volume/VolumePassword.h"
#include "volume/VolumePath.h"
#include "volume/VolumeType.h"

namespace Varnholde
{
    // The program's arguments, parsed once: the action and the typed values
    // the commands read. Parsing reads nothing but the arguments: the start-up
    // loads the saved preferences it starts from and looks up the mounted
    // volumes it names. Every rejected input is an ErrorMessage; the parser
    // has then printed its own messages.
    class CommandLineInterface
    {
    public:
        // The parser must have read the arguments (ReadArguments); the mount
        // options start from the preferences' defaults. A slot outside
        // firstSlot..lastSlot is refused.
        CommandLineInterface (const wxCmdLineParser& parser, UserInterfaceType::Enum interfaceType,
            const UserPreferences& preferences, VolumeSlotNumber firstSlot, VolumeSlotNumber lastSlot);
        CommandLineInterface (const CommandLineInterface&) = delete;
        CommandLineInterface& operator= (const CommandLineInterface&) = delete;
        virtual ~CommandLineInterface ();

        // Declares the entries and reads the arguments into the parser;
        // "Incorrect command line specified." after the parser has
        // explained a syntax error.
        static void ReadArguments (wxCmdLineParser& parser);
        // Whether the run starts from the saved preferences ("--load-preferences").
        static bool AsksForSavedPreferences (const wxCmdLineParser& parser);

        // "Only a single command can be specified at a time." once an action is set.
        void CheckCommandSingle () const;
        // The mounted volumes that a path, mount directory (with or without
        // a trailing "/") or nothing at all names; ErrorMessage when a
        // non-empty text names none.
        VolumeInfoList GetMountedVolumes (const wxString& volumeName) const;
        // Comma-separated keyfile paths; ",," stands for a comma inside a path.
        SharedPtr<KeyfileList> ParseKeyfileList (const wxString& text) const;

        // The detailed help of the help command, in English, ending in a line feed.
        static const char* GetHelpText ();

        // The arguments with "--command=PATH" of a command that takes a path
        // given as "--command PATH", which is what the parser reads; a PATH
        // that begins with "-" as "./PATH", which the parser takes for no option.
        static wxArrayString SeparateAttachedParameters (const wxArrayString& arguments);
        // Absolute against the working directory, "." and ".." resolved.
        static wxString ToAbsolutePath (const wxString& path);
        static DirectoryPath ToAbsoluteDirectory (const wxString& path);

        CommandLineAction::Enum Action;
        bool DisplayPassword;
        SharedPtr<EncryptionAlgorithm> SelectedEncryptionAlgorithm;
        SharedPtr<FilePath> KeyfileToCreate;
        // The second parameter of --backup-headers and --restore-headers.
        SharedPtr<FilePath> HeaderBackupFile;
        CreatedFilesystemType::Enum NewVolumeFilesystem;
        bool Force;
        SharedPtr<Hash> SelectedHash;
        SharedPtr<KeyfileList> Keyfiles;
        MountOptions RequestedMountOptions;
        SharedPtr<DirectoryPath> MountPoint;
        SharedPtr<KeyfileList> NewKeyfiles;
        SharedPtr<VolumePassword> NewPassword;
        bool ProtectHiddenRefused;
        SharedPtr<VolumePassword> Password;
        bool QuickFormat;
        FilePath RandomSource;
        uint64 VolumeSize;
        SharedPtr<VolumePath> TargetVolumePath;
        VolumeInfoList SelectedVolumes;
        VolumeType::Enum NewVolumeType;
        UserPreferences Preferences;

        // How a command on mounted volumes names them: by the slot of the
        // mount options, or by the path or mount directory MountedVolumeName
        // (all of them when it is empty). The start-up finds them in SelectedVolumes.
        struct MountedVolumeNaming
        {
            enum Enum
            {
                NotApplicable,
                BySlot,
                ByPathOrDirectory
            };
        };
        MountedVolumeNaming::Enum MountedVolumesNamedBy;
        wxString MountedVolumeName;

    protected:
        using ParameterRole = CommandLineParameterRole;

        // Each throws for the first value it rejects; they run in this
        // order, which decides the error reported when several apply.
        void ParseCommand (const wxCmdLineParser& parser);
        void ParseCreationOptions (const wxCmdLineParser& parser);
        void ParseMountOptions (const wxCmdLineParser& parser, VolumeSlotNumber firstSlot, VolumeSlotNumber lastSlot);
        void ParseCredentials (const wxCmdLineParser& parser);
        void ParseGeneralOptions (const wxCmdLineParser& parser);
        void ParseParameters (const wxCmdLineParser& parser);
        void SetCommand (CommandLineAction::Enum action, ParameterRole::Enum role);
        // The value the program's own command line gave the option, taken
        // aside at start (PasswordArguments), else the text the parser found.
        static SharedPtr<VolumePassword> ToPassword (const wchar_t* optionName, const wxString& text);

        // What the command makes of the first parameter; the auto-mount of
        // devices takes it as the mount directory.
        ParameterRole::Enum FirstParameterRole;
        bool FirstParameterIsMountPoint;
    };

    // The command line of this run, set by the user interface's start-up.
    extern std::unique_ptr<CommandLineInterface> ParsedCommandLine;
}

#endif
