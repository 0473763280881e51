#ifndef VARNHOLDE_MAIN_PREFERENCES_USERPREFERENCES_H
#define VARNHOLDE_MAIN_PREFERENCES_USERPREFERENCES_H

#include "core/options/MountOptions.h"
#include "platform/FilesystemPath.h"
#include "platform/PlatformBase.h"
#include "volume/Keyfile.h"

namespace Varnholde
{
    // The user's preferences, kept in "Configuration.xml" and, for the
    // default keyfiles, "Default Keyfiles.xml" in the settings directory.
    // Several switches belong to a desktop setting and are only carried.
    // Which fields are stored, under which key and with which default, is
    // one table in UserPreferences.cpp that serves the constructor, Load and
    // Save alike.
    class UserPreferences
    {
    public:
        UserPreferences ();
        virtual ~UserPreferences () { }

        // Reads both files into this record; a missing file is skipped, keys
        // the file lacks keep their value (the numbers and texts become 0 and
        // empty), and the default keyfiles read are appended. SystemException
        // for a file that cannot be read, ParameterIncorrect for a malformed
        // document or number, with the damaged file's name as its subject.
        void Load ();
        // Writes both files, creating the settings directory (0700) when
        // needed; the keyfile file is removed when there are no default keyfiles.
        void Save () const;

        KeyfileList DefaultKeyfiles;
        MountOptions MountOptionDefaults;
        bool BackgroundTaskEnabled;
        bool BackgroundTaskMenuDismountItemsEnabled;
        bool BackgroundTaskMenuMountItemsEnabled;
        bool BackgroundTaskMenuOpenItemsEnabled;
        bool CloseBackgroundTaskOnNoVolumes;
        bool CloseExplorerWindowsOnDismount;
        bool CloseSecurityTokenSessionsAfterMount;
        bool DisableKernelEncryptionModeWarning;
        bool DismountOnInactivity;
        bool DismountOnLogOff;
        bool DismountOnPowerSaving;
        bool DismountOnScreenSaver;
        bool ForceAutoDismount;
        uint64 LastSelectedSlotNumber;
        int32 MaxVolumeIdleTime;
        bool MountDevicesOnLogon;
        bool MountFavoritesOnLogon;
        bool NonInteractive;            // from the command line only; never stored
        bool OpenExplorerWindowAfterMount;
        bool SaveHistory;
        FilesystemPath SecurityTokenLibrary;
        bool StartOnLogon;
        bool UseKeyfiles;
        bool Verbose;                   // from the command line only; never stored
        bool WipeCacheOnAutoDismount;
        bool WipeCacheOnClose;
    };
}

#endif
