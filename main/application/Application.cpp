/*
 * Application-wide helpers: the process exit code, selecting the text interface, locating the
 * program and its settings files, and prefixing the command search path. In portable mode settings
 * files live in the program's directory; otherwise they live in the per-user data directory.
 * GetSettingsFilePath builds the path and can create the directory first.
 */
#include "main/application/Application.h"

#include <cstdlib>
#include <string>

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/stdpaths.h>

#include "core/Core.h"
#include "main/texts/StringFormatter.h"
#include "platform/Directory.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    // The exit code starts at 0; MountSingleVolume sets it to 1 when a mount is cancelled.
    int Application::ProcessExitCode = 0;

    void Application::Initialize (UserInterfaceType::Enum type)
    {
        // Only the text interface is supported; any other type is a bad parameter.
        if (type != UserInterfaceType::Text)
            throw ParameterIncorrect (SRC_POS);

        // wxWidgets calls the registered function to create the application object.
        wxAppConsole::SetInitializerFunction (CreateUserInterface);
    }

    FilePath Application::GetProgramPath ()
    {
        return FilePath (wxStandardPaths::Get().GetExecutablePath().ToStdWstring());
    }

    DirectoryPath Application::GetProgramDirectory ()
    {
        // This takes the directory part of the executable path, including any volume prefix.
        return DirectoryPath (wxFileName (std::wstring (GetProgramPath())).GetPath (wxPATH_GET_VOLUME).ToStdWstring());
    }

    FilePath Application::GetSettingsFilePath (const wxString& fileName, bool createDirectory)
    {
        // The core must already exist, since it decides portable mode.
        const DirectoryPath directory = Core->IsInPortableMode()
            ? GetProgramDirectory()
            : DirectoryPath (wxStandardPaths::Get().GetUserDataDir().ToStdWstring());

        if (createDirectory)
        {
            bool missing = false;
            try
            {
                // GetType throwing, for example because nothing exists at the path, counts as
                // missing. Anything at that path that is not a directory also counts as missing,
                // and creation is then attempted.
                missing = directory.GetType() != FilesystemPathType::Directory;
            }
            catch (...)
            {
                // Nothing of that name: the directory is made below.
                missing = true;
            }

            if (missing)
                Directory::Create (directory);
        }

        wxFileName path;
        path.Assign (wxString (std::wstring (directory)), fileName);
        return FilePath (path.GetFullPath().ToStdWstring());
    }

    wxString Application::DescribeDamagedSettingsFile (const wxString& fileName)
    {
        // The message names the full settings path; the directory is not created for it.
        return StringFormatter (_("The settings file \"{0}\" is damaged and cannot be read. Correct or remove it."),
            std::wstring (GetSettingsFilePath (fileName)));
    }

    void Application::PrefixSearchPath ()
    {
        // The fixed system directories come first and the previous PATH follows, so programs
        // started by name are looked up there first. If PATH is unset, only the fixed list is
        // used.
        std::string searchPath = "/usr/sbin:/sbin:/usr/bin:/bin";
        const char* previous = std::getenv ("PATH");
        if (previous)
            searchPath += std::string (":") + previous;

        // A failing setenv raises a SystemException.
        if (setenv ("PATH", searchPath.c_str(), 1) == -1)
            throw SystemException (SRC_POS);
    }
}
