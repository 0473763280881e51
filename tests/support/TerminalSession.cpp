/*
 * Drives a /bin/dash shell inside a detached tmux session on a tmux server of its own, sending
 * keys and reading the pane. The prompt appends the previous command's exit status to StatusFile.
 * StartShellLine raises JobsStarted for each command, and WaitForExit waits until the file holds
 * one more status than that count. Every tmux call goes through Tmux, which adds the server name
 * and an empty configuration. The constructor waits for the first prompt, and EndServer kills the
 * server and removes its socket.
 */
#include "tests/support/TerminalSession.h"

#include <regex.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <list>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/Process.h"

namespace Varnholde
{
    namespace
    {
        const std::chrono::milliseconds PollInterval (50);

        template <typename Condition>
        bool PollUntil (Condition condition, std::chrono::milliseconds bound)
        {
            // The condition is checked at least once, even with a zero bound, before the deadline
            // can end the wait.
            const auto deadline = std::chrono::steady_clock::now() + bound;
            while (!condition())
            {
                if (std::chrono::steady_clock::now() >= deadline)
                    return false;
                std::this_thread::sleep_for (PollInterval);
            }
            return true;
        }
    }

    TerminalSession::TerminalSession ()
        : StatusFile (Directory / "status"), JobsStarted (0)
    {
        // The atomic counter keeps names unique across threads of this process, and the process id
        // keeps them unique across processes.
        static std::atomic<unsigned> sessionCount (0);
        ServerName = "varnholde-test-" + std::to_string (getpid()) + "-" + std::to_string (sessionCount++);

        // Every prompt appends the status of the command before it: line 0
        // is the first prompt's, line n that of the n-th job.
        Tmux ({ "new-session", "-d", "-x", "120", "-y", "40", "-s", "main", "--",
            "env", "-u", "ENV", "PS1=$(echo $? >> " + QuoteForShell (StatusFile) + ")$ ", "/bin/dash" });

        try
        {
            // tmux leaves its socket behind when the server ends.
            SocketPath = Tmux ({ "display-message", "-p", "#{socket_path}" });
            // display-message ends its output with a newline, which is not part of the path.
            if (!SocketPath.empty() && SocketPath.back() == '\n')
                SocketPath.pop_back();

            // The first status line is written by the first prompt, so its presence means the
            // shell is ready.
            if (!PollUntil ([this] { return !ReadStatuses().empty(); }, std::chrono::seconds (20)))
                throw std::runtime_error ("the shell in tmux session " + ServerName + " shows no prompt");
        }
        catch (...)
        {
            // A constructor that throws gets no destructor call, so the server is ended here.
            EndServer();
            throw;
        }
    }

    TerminalSession::~TerminalSession ()
    {
        EndServer();
    }

    void TerminalSession::EndServer ()
    {
        try
        {
            // Errors are ignored because the server may already be gone, and the destructor must
            // not throw.
            Tmux ({ "kill-server" });
        }
        catch (...) { }

        if (!SocketPath.empty())
            unlink (SocketPath.c_str());
    }

    bool TerminalSession::IsEchoOn ()
    {
        const std::string report = Directory / "stty";
        // The report goes to a file and is read from there, not from the screen. This counts as a
        // job, so WaitForExit can wait for it.
        StartShellLine ("stty -a > " + QuoteForShell (report));
        if (WaitForExit() != 0)
            throw std::runtime_error ("stty failed in tmux session " + ServerName);

        std::ifstream file (report);
        std::string word;
        // Words are compared whole, so flags such as "echoe" or "-echok" do not match. The first
        // "echo" or "-echo" decides the answer.
        while (file >> word)
        {
            // Flags end in ";" only in the settings of the first lines.
            if (word == "echo")
                return true;
            if (word == "-echo")
                return false;
        }
        throw std::runtime_error ("stty reports no echo flag");
    }

    // For example, it's becomes 'it'\''s': the quote closes, an escaped quote follows, and the
    // quote opens again.
    std::string TerminalSession::QuoteForShell (const std::string& text)
    {
        std::string quoted = "'";
        for (char character : text)
        {
            if (character == '\'')
                quoted += "'\\''";
            else
                quoted += character;
        }
        return quoted + "'";
    }

    std::vector<int> TerminalSession::ReadStatuses () const
    {
        std::vector<int> statuses;
        std::ifstream file (StatusFile);
        int status;
        // Reading stops at the first token that is not a whole number.
        while (file >> status)
            statuses.push_back (status);
        return statuses;
    }

    std::string TerminalSession::Screen () const
    {
        // "-S -" starts from the beginning of the history, and -J joins lines that were wrapped.
        return Tmux ({ "capture-pane", "-p", "-J", "-S", "-", "-t", "main" });
    }

    size_t TerminalSession::CountOnScreen (const std::string& text) const
    {
        const std::string screen = Screen();
        size_t count = 0;
        // Occurrences are counted without overlap: "aa" occurs once in "aaa".
        for (size_t at = screen.find (text); at != std::string::npos; at = screen.find (text, at + text.size()))
            ++count;
        return count;
    }

    void TerminalSession::SendKeys (const std::string& keyName)
    {
        Tmux ({ "send-keys", "-t", "main", keyName });
    }

    void TerminalSession::SendLine (const std::string& text)
    {
        SendText (text);
        SendKeys ("Enter");
    }

    void TerminalSession::SendText (const std::string& text)
    {
        if (!text.empty())
            Tmux ({ "send-keys", "-t", "main", "-l", "--", text });
    }

    void TerminalSession::Start (const std::vector<std::string>& command)
    {
        std::string line;
        for (const std::string& argument : command)
            line += (line.empty() ? "" : " ") + QuoteForShell (argument);
        StartShellLine (line);
    }

    void TerminalSession::StartShellLine (const std::string& line)
    {
        // The count rises before the line is sent, so a quick prompt cannot write its status
        // before WaitForExit knows the job exists.
        ++JobsStarted;
        SendLine (line);
    }

    std::string TerminalSession::Tmux (const std::vector<std::string>& arguments) const
    {
        // -L selects this session's own server socket, and -f /dev/null keeps any user
        // configuration out.
        std::list<std::string> commandLine = { "-L", ServerName, "-f", "/dev/null" };
        commandLine.insert (commandLine.end(), arguments.begin(), arguments.end());
        try
        {
            return Process::Execute ("tmux", commandLine);
        }
        catch (const std::exception& e)
        {
            throw std::runtime_error ("tmux " + arguments.front() + " failed on server " + ServerName + ": " + e.what());
        }
    }

    bool TerminalSession::WaitForScreen (const std::string& pattern, std::chrono::milliseconds bound) const
    {
        regex_t expression;
        // REG_NOSUB is enough because only match or no match is needed. A bad pattern throws
        // before any polling.
        if (regcomp (&expression, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
            throw std::runtime_error ("not an extended regular expression: " + pattern);

        // Each poll captures a fresh copy of the screen.
        const bool found = PollUntil ([&] { return regexec (&expression, Screen().c_str(), 0, nullptr, 0) == 0; }, bound);
        regfree (&expression);
        return found;
    }

    int TerminalSession::WaitForExit (std::chrono::milliseconds bound)
    {
        std::vector<int> statuses;
        // For example, after two jobs JobsStarted is 2, so the file needs 3 lines (the first
        // prompt's and two more), and statuses[2] is the second job's status. The result is -1
        // when the bound runs out.
        if (!PollUntil ([&] { statuses = ReadStatuses(); return statuses.size() > JobsStarted; }, bound))
            return -1;
        return statuses[JobsStarted];
    }
}
