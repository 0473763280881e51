/*
 * Opens a mount point in a file manager chosen by the desktop environment that wxWidgets reports:
 * the GNOME one when none is reported, and the KDE one with a second program as fallback. Nothing
 * is opened on other desktops. Errors are shown rather than thrown.
 */
#include "main/UserInterface.h"

#include <list>
#include <string>

#include <wx/apptrait.h>

#include "platform/PlatformExceptions.h"
#include "platform/Process.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    void UserInterface::OpenExplorerWindow (const DirectoryPath& mountPoint)
    {
        if (std::wstring (mountPoint).empty())
            return;

        // A file manager that runs on after the time-out is normal: it stays open.
        const int timeOut = 2000;
        const std::string directory = StringConverter::ToSingle (std::wstring (mountPoint));

        // The traits may be null; the desktop is then empty and the GNOME branch is taken.
        wxAppTraits* traits = GetTraits();
        const wxString desktop = traits ? traits->GetDesktopEnvironment() : wxString();

        try
        {
            if (desktop.empty() || desktop == L"GNOME")
            {
                // "--" ends the options, so a directory starting with "-" is read as a path.
                Process::Execute ("nautilus", { "--no-default-window", "--no-desktop", "--", directory }, timeOut);
            }
            else if (desktop == L"KDE")
            {
                try
                {
                    Process::Execute ("dolphin", { "--", directory }, timeOut);
                }
                catch (const TimeOut&)
                {
                    // A time-out goes straight to the outer handler and does not trigger the
                    // fallback program.
                    throw;
                }
                catch (const std::exception&)
                {
                    // Any other failure of the first KDE program tries the second one.
                    Process::Execute ("kfmclient", { "openURL", "--", directory }, timeOut);
                }
            }
        }
        catch (const TimeOut&) { }
        catch (const std::exception& e)
        {
            ShowError (e);
        }
    }
}
