/*
 * Installs a shell script in a temporary directory and puts that directory at the front of PATH
 * for as long as the object lives. Each run of the script first appends its own process id to a
 * file next to it. The destructor and CountRunsGoingOn read those ids back and act only on ids
 * that IsOwnChild reports as unreaped children of this process. Directory is declared before
 * SearchPath, so it already exists when the initializer list hands it to Install.
 */
#include "tests/support/StandInProgram.h"

#include <sys/types.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace Varnholde
{
    namespace
    {
        const char* const ProcessIdFile = ".runs";

        // A run that is no child of this process (any more) has been reaped
        // by whoever started it, and its number may be another's now.
        bool IsOwnChild (pid_t processId, bool& ended)
        {
            siginfo_t state {};
            // WNOHANG returns at once, with si_pid left at 0, if the child has not ended. WNOWAIT
            // leaves an ended child waitable, so the destructor's waitpid can still reap it. A
            // non-zero return means the id is no child of ours.
            if (waitid (P_PID, static_cast<id_t> (processId), &state, WEXITED | WNOHANG | WNOWAIT) != 0)
                return false;

            // state starts zeroed, so si_pid is non-zero only when waitid filled in an ended
            // child.
            ended = state.si_pid != 0;
            return true;
        }
    }

    StandInProgram::StandInProgram (const std::string& name, const std::string& body)
        : SearchPath ("PATH", Install (Directory, name, body))
    {
    }

    StandInProgram::~StandInProgram ()
    {
        for (pid_t processId : GetRunProcessIds())
        {
            bool ended;
            if (!IsOwnChild (processId, ended))
                continue;

            if (!ended)
                kill (processId, SIGKILL);
            // Reaps the child so it leaves no zombie; after SIGKILL this waits until the kill has
            // taken effect.
            waitpid (processId, nullptr, 0);
        }
    }

    size_t StandInProgram::CountRunsGoingOn () const
    {
        size_t count = 0;
        for (pid_t processId : GetRunProcessIds())
        {
            bool ended;
            if (IsOwnChild (processId, ended) && !ended)
                ++count;
        }
        return count;
    }

    std::vector<pid_t> StandInProgram::GetRunProcessIds () const
    {
        std::ifstream processIdFile (Directory / ProcessIdFile);
        // The extra parentheses keep this from parsing as a function declaration. A file that is
        // missing or empty gives no ids, and reading stops at the first token that is not a
        // number.
        return std::vector<pid_t> ((std::istream_iterator<pid_t> (processIdFile)), std::istream_iterator<pid_t>());
    }

    // Writes the script and returns the PATH that finds it first.
    std::string StandInProgram::Install (const TemporaryDirectory& directory, const std::string& name, const std::string& body)
    {
        const std::string programPath = directory / name;
        std::ofstream program (programPath, std::ios::trunc);
        program << "#!/bin/sh\n"
                << "echo $$ >> \"${0%/*}/" << ProcessIdFile << "\"\n"
                << body << "\n";
        if (!program.flush())
            throw std::runtime_error ("cannot write " + programPath);
        std::filesystem::permissions (programPath, std::filesystem::perms::owner_all);

        const char* path = std::getenv ("PATH");
        // An unset or empty PATH gives the directory alone, with no trailing ":" that would add
        // the current directory.
        return directory.GetPath() + (path && *path ? ":" + std::string (path) : "");
    }
}
