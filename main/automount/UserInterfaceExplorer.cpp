/*
 * Finds a file manager for the desktop in use and opens a mounted volume's directory in it.
 * GetFileManagers picks the candidates from the desktop name that the wx application traits
 * report. CheckExplorerAvailable searches PATH for any of them and throws an ErrorMessage when
 * none is installed. OpenExplorerWindow tries the candidates in order and stops at the first that
 * runs or outlasts the time-out. It shows only the last one's failure and then sets exit status 1.
 */
#include "main/interface/UserInterface.h"

#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <list>
#include <sstream>
#include <string>

#include <wx/apptrait.h>

#include "main/application/Application.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/PlatformExceptions.h"
#include "platform/Process.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    namespace
    {
        // A file manager and the arguments before the directory.
        struct FileManager
        {
            std::string Program;
            std::list<std::string> Arguments;
        };

        // The desktop's file managers, the first to try first; none for a
        // desktop without one known here.
        std::list<FileManager> GetFileManagers (const wxString& desktop)
        {
            // An empty desktop name, as when no traits are present, is treated as GNOME; a name
            // such as "XFCE" gets the empty list, so CheckExplorerAvailable throws.
            if (desktop.empty() || desktop == L"GNOME")
                return { { "nautilus", { "--no-default-window", "--no-desktop", "--" } } };
            if (desktop == L"KDE")
                return { { "dolphin", { "--" } }, { "kfmclient", { "openURL", "--" } } };
            return { };
        }

        bool IsInSearchPath (const std::string& program)
        {
            // An unset PATH is read as empty, so nothing is found.
            const char* searchPath = getenv ("PATH");
            std::istringstream directories (searchPath ? searchPath : "");
            std::string directory;
            while (std::getline (directories, directory, ':'))
            {
                // Empty entries, as from "::" or a leading colon, are skipped rather than read as
                // the current directory; each other entry is joined with the program name and
                // tested for execute permission.
                if (!directory.empty() && access ((directory + "/" + program).c_str(), X_OK) == 0)
                    return true;
            }
            return false;
        }
    }

    void UserInterface::CheckExplorerAvailable ()
    {
        wxAppTraits* traits = GetTraits();
        // Only one candidate needs to be found; in KDE either dolphin or kfmclient is enough.
        for (const FileManager& fileManager : GetFileManagers (traits ? traits->GetDesktopEnvironment() : wxString()))
        {
            if (IsInSearchPath (fileManager.Program))
                return;
        }

        throw ErrorMessage (SRC_POS, _("--explore is not available: no file manager (nautilus, or dolphin in KDE) is installed to open the mount"
            " directory in. Mount without --explore; the mount directory is shown by -l."));
    }

    void UserInterface::OpenExplorerWindow (const DirectoryPath& mountPoint)
    {
        // An empty mount directory leaves nothing to show, and no file manager is started.
        if (std::wstring (mountPoint).empty())
            return;

        // A file manager that runs on after the time-out is normal: it stays open.
        const int timeOut = 2000;
        const std::string directory = StringConverter::ToSingle (std::wstring (mountPoint));

        wxAppTraits* traits = GetTraits();
        const std::list<FileManager> fileManagers = GetFileManagers (traits ? traits->GetDesktopEnvironment() : wxString());

        for (auto fileManager = fileManagers.begin(); fileManager != fileManagers.end(); ++fileManager)
        {
            // The list is copied so that the directory is appended after the candidate's own
            // arguments, which end in "--" so a directory starting with "-" is not read as an
            // option.
            std::list<std::string> arguments = fileManager->Arguments;
            arguments.push_back (directory);
            try
            {
                Process::Execute (fileManager->Program, arguments, timeOut);
                return;
            }
            catch (const TimeOut&)
            {
                return;
            }
            catch (const std::exception& e)
            {
                // A failing candidate that is not the last one leads to the next; in KDE a failing
                // dolphin tries kfmclient, and only kfmclient's failure is shown.
                if (std::next (fileManager) != fileManagers.end())
                    continue;

                // The volume is mounted; a script must still see that the
                // window it asked for did not open.
                ShowError (e);
                Application::ProcessExitCode = 1;
            }
        }
    }
}
