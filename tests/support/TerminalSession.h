#ifndef VARNHOLDE_TESTS_SUPPORT_TERMINALSESSION_H
#define VARNHOLDE_TESTS_SUPPORT_TERMINALSESSION_H

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    // A person at a terminal: a shell in a new detached tmux session of 120
    // columns and 40 lines, on a tmux server of its own (tmux -L), which the
    // destructor ends, also after a failed test; the programs still running
    // in it get SIGHUP. The shell is dash, which leaves the terminal's modes
    // alone, so what a program does to them stays visible afterwards
    // (IsEchoOn). The shell inherits this process's environment (HOME,
    // TMPDIR and the mount prefix that CTest sets).
    //
    //     TerminalSession terminal;
    //     terminal.Start ({ program, "--mount", volume });
    //     ASSERT_TRUE (terminal.WaitForScreen ("Enter password for .*:"));
    //     terminal.SendLine ("secret");
    //     EXPECT_EQ (0, terminal.WaitForExit());
    //
    // Waits poll the screen or the status file every 50 ms, up to a bound,
    // and report failure instead of hanging.
    class TerminalSession
    {
    public:
        TerminalSession ();
        TerminalSession (const TerminalSession&) = delete;
        TerminalSession& operator= (const TerminalSession&) = delete;
        ~TerminalSession ();

        // Runs a program as the shell's foreground job, each argument quoted
        // for the shell. One at a time: wait for its end before the next.
        void Start (const std::vector<std::string>& command);
        // The same for a line of shell text, typed as it stands.
        void StartShellLine (const std::string& line);

        // Characters typed as they stand.
        void SendText (const std::string& text);
        // tmux key names: "Enter", "C-c", "C-d".
        void SendKeys (const std::string& keyName);
        // Text, then Enter.
        void SendLine (const std::string& text);

        // Everything the pane has shown, scrolled-off lines included, wrapped
        // lines joined.
        std::string Screen () const;
        // How often the text stands on the screen now, wrapped lines joined.
        size_t CountOnScreen (const std::string& text) const;
        // Whether the POSIX extended regular expression matches somewhere in
        // the screen within the bound ("." matches a line end too).
        bool WaitForScreen (const std::string& pattern, std::chrono::milliseconds bound = std::chrono::seconds (20)) const;
        // The exit status of the job started last as the shell reports it
        // (128 + the signal for one that a signal ended), or -1 when it has
        // not ended within the bound.
        int WaitForExit (std::chrono::milliseconds bound = std::chrono::seconds (30));
        // Whether the terminal echoes typed characters, as stty reports it
        // from inside the pane; runs only between jobs.
        bool IsEchoOn ();

    private:
        // Ends the server and removes its socket; never fails.
        void EndServer ();
        std::string Tmux (const std::vector<std::string>& arguments) const;
        std::vector<int> ReadStatuses () const;
        static std::string QuoteForShell (const std::string& text);

        TemporaryDirectory Directory;
        std::string ServerName;
        std::string SocketPath;
        std::string StatusFile;
        size_t JobsStarted;
    };
}

#endif
