#ifndef VARNHOLDE_MAIN_PROVISIONALUSERINTERFACE_H
#define VARNHOLDE_MAIN_PROVISIONALUSERINTERFACE_H

#include <exception>

#include <wx/app.h>

namespace Varnholde
{
    // The application object until the console user interface exists: it
    // loads the language strings, parses the command line, and carries out
    // the commands that need no dialogue (version and help). Every other
    // command is refused with exit status 1.
    class ProvisionalUserInterface : public wxAppConsole
    {
    public:
        bool OnInit () override;
        int OnRun () override;

    protected:
        static void ShowError (const std::exception& e);
    };
}

#endif
