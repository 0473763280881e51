/*
 * Stands in for the console in tests. Each question and message it gets is appended to Shown as
 * one line prefixed by its kind, and each yes/no question takes the next answer queued in Answers.
 * A test fills Answers before the code asks and reads Shown afterwards. A question with no answer
 * left throws UserAbort instead of falling back to its default.
 */
#ifndef VARNHOLDE_TESTS_MAIN_SCRIPTEDINTERFACE_H
#define VARNHOLDE_TESTS_MAIN_SCRIPTEDINTERFACE_H

#include <deque>
#include <string>
#include <vector>

#include "main/terminal/TextUserInterface.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    // The console with the yes/no answers given in advance and every
    // text it shows kept, prefixed by its kind.
    class ScriptedInterface : public TextUserInterface
    {
    public:
        bool AskYesNo (const wxString& message, bool defaultYes, bool warning) const override
        {
            // A warning question that defaults to no is kept as "question [no] warning: " followed
            // by the message; it is recorded before the queue is checked, so Shown also holds the
            // question that ran out of answers.
            Shown.push_back ("question" + std::string (defaultYes ? " [yes]" : " [no]") + (warning ? " warning" : "") + ": " + Narrow (message));
            if (Answers.empty())
                throw UserAbort (SRC_POS);
            const bool answer = Answers.front();
            Answers.pop_front();
            return answer;
        }

        void DoShowError (const wxString& message) const override { Shown.push_back ("error: " + Narrow (message)); }
        void DoShowInfo (const wxString& message) const override { Shown.push_back ("info: " + Narrow (message)); }
        void DoShowString (const wxString& str) const override { Shown.push_back ("string: " + Narrow (str)); }
        void DoShowWarning (const wxString& message) const override { Shown.push_back ("warning: " + Narrow (message)); }

        // Works on a copy from GetPreferences and writes the whole set back, so the other
        // preferences keep their values.
        void SetVerbose (bool verbose)
        {
            UserPreferences preferences = GetPreferences();
            preferences.Verbose = verbose;
            SetPreferences (preferences);
        }

        static std::string Narrow (const wxString& text) { return StringConverter::ToSingle (text.ToStdWstring()); }

        // Mutable because AskYesNo and the show methods are const overrides.
        mutable std::deque<bool> Answers;
        mutable std::vector<std::string> Shown;
    };
}

#endif
