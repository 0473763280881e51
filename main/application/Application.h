#ifndef VARNHOLDE_MAIN_APPLICATION_APPLICATION_H
#define VARNHOLDE_MAIN_APPLICATION_APPLICATION_H

#include <wx/app.h>
#include <wx/string.h>

#include "main/application/UserInterfaceType.h"
#include "platform/FilesystemPath.h"

namespace Varnholde
{
    // The program's own place in the system: the application object that
    // wxEntry runs, the exit status, the executable's path and the
    // settings files.
    class Application
    {
    public:
        // Installs the creator of the application object; before wxEntry.
        // ParameterIncorrect for a type other than Text.
        static void Initialize (UserInterfaceType::Enum type);
        // Called once by wxEntry; the caller owns the object. Defined where
        // the program starts, the one place that names the concrete
        // interface.
        static wxAppConsole* CreateUserInterface ();

        static FilePath GetProgramPath ();
        static DirectoryPath GetProgramDirectory ();
        // The file in the user's settings directory ("~/.Varnholde" once the
        // application name is set). With createDirectory the directory is
        // made (mode 0700) when nothing stands there; SystemException when
        // something that is no directory does.
        static FilePath GetSettingsFilePath (const wxString& fileName, bool createDirectory = false);
        // The words for a settings file that cannot be read as one.
        static wxString DescribeDamagedSettingsFile (const wxString& fileName);
        // Puts the administrator directories in front of PATH, so that the
        // external programs the core runs (mount, umount, sudo) are the
        // system's; first thing in every process of the program.
        static void PrefixSearchPath ();

        // What main returns: 0 success, 1 failure.
        static int ProcessExitCode;

    private:
        Application () = delete;
    };
}

#endif
