#ifndef VARNHOLDE_MAIN_TERMINAL_PROGRESSDISPLAY_H
#define VARNHOLDE_MAIN_TERMINAL_PROGRESSDISPLAY_H

#include <wx/string.h>

namespace Varnholde
{
    class UserInterface;

    // The progress of a long operation on standard output. On a terminal one
    // line is redrawn in place; in a file or a pipe whole lines are written:
    // the first, one each time another tenth is done, and the last. A value
    // not known yet (no speed in the first moments) is left out, not shown
    // empty.
    class ProgressDisplay
    {
    public:
        explicit ProgressDisplay (const UserInterface& userInterface);
        ProgressDisplay (const ProgressDisplay&) = delete;
        ProgressDisplay& operator= (const ProgressDisplay&) = delete;

        // speedText and timeLeftText empty while unknown; finished for the last call.
        void Show (double percentage, const wxString& speedText, const wxString& timeLeftText, bool finished);

    private:
        const UserInterface& Interface;
        const bool OnTerminal;
        int TenthsShown;
        size_t PreviousLength;
    };
}

#endif
