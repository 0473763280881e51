#ifndef VARNHOLDE_MAIN_INTERFACE_USERINTERFACE_H
#define VARNHOLDE_MAIN_INTERFACE_USERINTERFACE_H

#include <exception>
#include <memory>
#include <typeinfo>

#include <wx/app.h>
#include <wx/datetime.h>
#include <wx/string.h>

#include "core/creator/VolumeCreationOptions.h"
#include "core/options/MountOptions.h"
#include "main/application/UserInterfaceType.h"
#include "main/preferences/UserPreferences.h"
#include "platform/Event.h"
#include "platform/Exception.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/FilesystemPath.h"
#include "platform/Functor.h"
#include "platform/PlatformBase.h"
#include "platform/SharedPtr.h"
#include "volume/Hash.h"
#include "volume/Keyfile.h"
#include "volume/VolumeInfo.h"
#include "volume/VolumePath.h"
#include "volume/VolumeProtection.h"
#include "volume/VolumeType.h"

class wxCmdLineParser;

namespace Varnholde
{
    class CommandLineInterface;

    // The program's application object: initialisation, the command the
    // command line names, the core's events, and the one way every dialogue
    // talks to the user (ShowError, ShowInfo, ShowWarning, ShowString). The
    // console interface (TextUserInterface) supplies the input and output.
    // Its members are defined in the room of the command each serves
    // (main/mount, main/volumes, main/automount); this room holds
    // initialisation, events, dispatch and the texts of exceptions and values.
    class UserInterface : public wxAppConsole
    {
    public:
        ~UserInterface () override;

        virtual bool AskYesNo (const wxString& message, bool defaultYes = false, bool warning = false) const = 0;
        virtual void BeginBusyState () const = 0;
        // Password change and keyfile creation (TextUserInterfacePasswordChange.cpp),
        // header backup and restore (TextUserInterfaceHeaderBackup.cpp).
        virtual void BackupVolumeHeaders (SharedPtr<VolumePath> volumePath) const = 0;
        virtual void ChangePassword (SharedPtr<VolumePath> volumePath, SharedPtr<VolumePassword> password, SharedPtr<KeyfileList> keyfiles,
            SharedPtr<VolumePassword> newPassword, SharedPtr<KeyfileList> newKeyfiles, SharedPtr<Hash> newHash) const = 0;
        virtual void CreateKeyfile (SharedPtr<FilePath> keyfilePath) const = 0;
        virtual void RestoreVolumeHeaders (SharedPtr<VolumePath> volumePath) const = 0;
        // Warns about a kernel too old to write to a volume safely; silent
        // in non-interactive mode.
        virtual void CheckMountRequirements () const;
        // ErrorMessage, in words, for a host that cannot hold a volume: no
        // file or disk device, or smaller than the headers a volume keeps at
        // its end. Whatever cannot be examined is left to the core.
        static void CheckVolumeHost (const VolumePath& volumePath);
        // Keyfiles are read whole: a path names a regular file, a directory
        // of them, or a keyfile on a security token. SystemException for a
        // path that does not exist, ErrorMessage for another kind (a pipe or
        // a socket would hold the program for ever).
        static void CheckKeyfilePath (const FilesystemPath& path);
        // The file --random-source names is read before the keys are made:
        // a pipe or a socket could keep the program waiting for ever.
        static void CheckRandomSource (const FilePath& path);
        // The volume creation dialogue (TextUserInterfaceCreate.cpp).
        virtual void CreateVolume (SharedPtr<VolumeCreationOptions> options) const = 0;
        virtual void DismountAllVolumes (bool ignoreOpenFiles = false, bool interactive = true) const;
        virtual void DismountVolume (SharedPtr<VolumeInfo> volume, bool ignoreOpenFiles = false, bool interactive = true) const;
        // Newest first; a volume that fails in a dismount of several is
        // retried once after the others.
        virtual void DismountVolumes (VolumeInfoList volumes, bool ignoreOpenFiles = false, bool interactive = true) const;
        virtual void DisplayVolumeProperties (const VolumeInfoList& volumes) const;
        virtual void DoShowError (const wxString& message) const = 0;
        virtual void DoShowInfo (const wxString& message) const = 0;
        virtual void DoShowString (const wxString& str) const = 0;
        virtual void DoShowWarning (const wxString& message) const = 0;
        virtual void EndBusyState () const = 0;
        // The text the user sees for any exception; never empty.
        virtual wxString ExceptionToMessage (const std::exception& ex) const;
        virtual SharedPtr<GetStringFunctor> GetAdminPasswordRequestHandler () = 0;
        virtual const UserPreferences& GetPreferences () const { return Preferences; }
        virtual void Init ();
        virtual void InitSecurityTokenLibrary () const = 0;
        // Security-token keyfile commands (TextUserInterfaceTokenKeyfiles.cpp).
        virtual void DeleteSecurityTokenKeyfiles () = 0;
        virtual void ExportSecurityTokenKeyfile () const = 0;
        virtual void ImportSecurityTokenKeyfiles () const = 0;
        virtual void ListSecurityTokenKeyfiles () = 0;
        // Auto-mount (UserInterfaceAutoMount.cpp): the volumes mounted, in
        // mount order. Devices: AutoMountDevicesOnce; an interface may ask
        // for the password until some device opens. Favourites: "Favorite Volumes.xml".
        virtual VolumeInfoList AutoMountDevices (MountOptions& options);
        virtual VolumeInfoList AutoMountFavorites (MountOptions& options);
        virtual void ListMountedVolumes (const VolumeInfoList& volumes) const;
        // Why a mount was refused, in one sentence: the volume mounted
        // already, with its slot and mount directory; the slot asked for
        // and what holds it, or that every slot is taken; the mount
        // directory that another filesystem is on.
        static wxString AlreadyMountedMessage (const VolumePath& volumePath);
        // The mounted volume of the host the path names, under any of its
        // names (a link, a hard link, another node of the device); null
        // when none is. The list, where given, is the mounted volumes.
        static SharedPtr<VolumeInfo> FindMountedVolume (const VolumePath& volumePath);
        static SharedPtr<VolumeInfo> FindMountedVolume (const VolumeInfoList& mountedVolumes, const VolumePath& volumePath);
        static wxString SlotUnavailableMessage (const MountOptions& options);
        static wxString MountPointInUseMessage (const MountOptions& options, const std::wstring& mountPoint);
        // A mount done: the volume, where and in which slot.
        static wxString MountedVolumeMessage (const VolumeInfo& volume);
        // Whether the volume is mounted in its slot's own directory, the one
        // the program chooses when none is given.
        static bool IsSlotMountPoint (const VolumeInfo& volume);
        // mount(8)'s refusal of the volume's filesystem, with what to do.
        static wxString FilesystemNotMountedMessage (const MountOptions& options, const ExecutedProcessFailed& failure);
        // ErrorMessage for a mount directory given that does not exist, is
        // no directory or has something mounted on it already; a slot's own
        // directory, which the mount makes, passes.
        static void CheckMountDirectory (const DirectoryPath& directory);
        // What a mount is refused for before its volume is opened, and so
        // before any password is asked: the slot asked for taken, the mount
        // directory given unusable (CheckMountDirectory). A volume mounted
        // already is left to be told as such.
        static void CheckMountPlace (const MountOptions& options);
        // A dismount refused because the volume is in use: its holders and -f.
        static wxString BusyVolumeMessage (const VolumeInfo& volume);
        // After a mount: a volume mounted read-only that was not asked to be.
        void ShowReadOnlyFallback (VolumeProtection::Enum protectionAsked, const VolumeInfo& volume) const;
        // After a dismount: that it was forced, and a mount directory that had to stay.
        void ShowDismountNotices (const VolumeInfo& volume, bool forced) const;
        // Calls the core; a volume that is in use, in use elsewhere or not
        // freed completely is told of in one sentence that names it.
        SharedPtr<VolumeInfo> DismountThroughCore (SharedPtr<VolumeInfo> volume, bool ignoreOpenFiles) const;
        // MountAndNotify, or MountGivenVolume in non-interactive mode; an
        // interface may ask for what the options leave open.
        virtual SharedPtr<VolumeInfo> MountVolume (MountOptions& options) const;
        // Calls the core; handles a host that is in use and shows the
        // notices after a mount.
        SharedPtr<VolumeInfo> MountAndNotify (MountOptions& options) const;
        virtual void OpenExplorerWindow (const DirectoryPath& mountPoint);
        // Refuses --explore, before a mount, where no file manager is installed.
        void CheckExplorerAvailable ();
        virtual void SetPreferences (const UserPreferences& preferences);
        // A UserAbort is dropped without a word.
        virtual void ShowError (const std::exception& ex) const;
        virtual void ShowError (const char* languageStringKey) const;
        virtual void ShowError (const wxString& message) const;
        virtual void ShowInfo (const std::exception& ex) const;
        virtual void ShowInfo (const char* languageStringKey) const;
        virtual void ShowInfo (const wxString& message) const;
        virtual void ShowWarning (const std::exception& ex) const;
        virtual void ShowWarning (const char* languageStringKey) const;
        virtual void ShowString (const wxString& str) const;
        virtual void ShowWarning (const wxString& message) const;
        virtual wxString SizeToString (uint64 size) const;
        virtual wxString SpeedToString (uint64 speed) const;
        virtual void Test () const;
        virtual wxString TimeSpanToString (uint64 seconds) const;
        virtual bool HasExecutableExtension (const VolumePath& path) const;
        virtual void Yield () const = 0;
        virtual wxDateTime VolumeTimeToDateTime (uint64 volumeTime) const;
        virtual wxString VolumeTimeToString (uint64 volumeTime) const;
        virtual wxString VolumeTypeToString (VolumeType::Enum type, VolumeProtection::Enum protection) const;

        void OnUnhandledException () override;

        // The command line of the run (UserInterfaceCommandLine.cpp): the
        // arguments the parser holds, parsed over the saved preferences when
        // it asks for them, with the mounted volumes it names looked up. The
        // usage is printed when it names no command.
        static std::unique_ptr<CommandLineInterface> ReadCommandLine (wxCmdLineParser& parser, UserInterfaceType::Enum interfaceType);

    protected:
        UserInterface ();

        virtual void OnVolumeMounted (EventArgs& args);
        virtual void OnWarning (EventArgs& args);
        // Runs the one command of the command line; false when it names none.
        virtual bool ProcessCommandLine ();
        // The commands by kind, each false for an action not of its kind: on
        // a volume's host, on mounted volumes, on a security token's
        // keyfiles, and on the program itself (version, help, preferences, self test).
        bool RunVolumeCommand (CommandLineInterface& commandLine);
        bool RunMountedVolumesCommand (const CommandLineInterface& commandLine);
        bool RunTokenKeyfileCommand (const CommandLineInterface& commandLine);
        bool RunProgramCommand (const CommandLineInterface& commandLine);
        // The mount command: the dialogue, or the core alone in non-interactive mode.
        void MountSingleVolume (CommandLineInterface& commandLine);
        // The auto-mount commands; a non-interactive device auto-mount that
        // mounted nothing ends with exit status 1.
        void AutoMountVolumes (CommandLineInterface& commandLine);
        // Every disk and partition that opens with the options' password and
        // keyfiles, mounted in one walk that asks nothing (UserInterfaceAutoMount.cpp).
        VolumeInfoList AutoMountDevicesOnce (MountOptions& options);
        // The volume as the options name it, through the core alone, as a
        // script mounts it; MissingArgument without a volume path.
        SharedPtr<VolumeInfo> MountGivenVolume (MountOptions& options) const;
        // Whether the options' password and keyfiles open an embedded backup header.
        static bool OpensWithBackupHeaders (const MountOptions& options);
        // The core's mount with terminating signals held while the request
        // is out: a signal that came meanwhile ends the run right after the
        // result is told (status 0 with the volume mounted, else 1).
        SharedPtr<VolumeInfo> MountThroughCore (MountOptions& options) const;
        // The command line's volume, mount directory, password, keyfiles and
        // shared access in its mount options.
        static MountOptions& PrepareMountOptions (CommandLineInterface& commandLine);
        // One line per volume in verbose mode.
        void ReportMountedVolumes (const VolumeInfoList& mountedVolumes) const;
        // The create command's record, filled from the command line
        // (UserInterfaceCommandLine.cpp).
        static SharedPtr<VolumeCreationOptions> NewVolumeCreationOptions (const CommandLineInterface& commandLine);
        virtual wxString ExceptionToString (const Exception& ex) const;
        virtual wxString ExceptionTypeToString (const std::type_info& ex) const;

        UserPreferences Preferences;
        UserInterfaceType::Enum InterfaceType;

    private:
        UserInterface (const UserInterface&) = delete;
        UserInterface& operator= (const UserInterface&) = delete;
    };
}

#endif
