/*
 * Formats one progress line per call and, depending on whether standard output was a terminal at
 * construction, redraws it after a carriage return or writes it as a new line.
 */
#include "main/terminal/ProgressDisplay.h"

#include <unistd.h>

#include <wx/intl.h>

#include "main/interface/UserInterface.h"

namespace Varnholde
{
    ProgressDisplay::ProgressDisplay (const UserInterface& userInterface)
        : Interface (userInterface),
        OnTerminal (isatty (STDOUT_FILENO) == 1),
        TenthsShown (-1),
        PreviousLength (0)
    {
    }

    void ProgressDisplay::Show (double percentage, const wxString& speedText, const wxString& timeLeftText, bool finished)
    {
        wxString line = wxString::Format (_("Done: %7.3f%%"), percentage);
        if (!speedText.empty())
            line += wxString::Format (_("  Speed: %9s  Left: %s"), speedText, timeLeftText);

        if (OnTerminal)
        {
            // Blanks over what a longer line before left.
            const size_t length = line.length();
            // A 50-character line after a 60-character one gets 10 blanks, so nothing of the old
            // line remains after the carriage return.
            if (length < PreviousLength)
                line += wxString (L' ', PreviousLength - length);
            PreviousLength = length;

            Interface.ShowString (L"\r" + line);
            return;
        }

        // The last line is the one of the end, unless a full one has been shown.
        const int tenths = static_cast<int> (percentage / 10.0);
        // TenthsShown starts at -1, so the first call at 0% prints; 35% gives 3 and prints once;
        // the finished call prints unless 100% (10) already did.
        if (tenths > TenthsShown || (finished && TenthsShown < 10))
        {
            TenthsShown = tenths;
            Interface.ShowString (line + L"\n");
        }
    }
}
