#include "main/application/Application.h"

#include "main/terminal/TextUserInterface.h"

namespace Varnholde
{
    // The program is the console: the one place that picks the concrete
    // interface, so that the rooms below it know only UserInterface.
    wxAppConsole* Application::CreateUserInterface ()
    {
        return new TextUserInterface;
    }
}
