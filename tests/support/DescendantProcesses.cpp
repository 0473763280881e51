/*
 * Builds a table of each process's parent and state from /proc and walks it down from this process
 * to find its living descendants. The constructor makes this process a subreaper, so orphaned
 * descendants are reparented to it and stay in that tree. The destructor turns this off and reaps
 * zombie children. Running narrows List to the processes whose executable is the given file, and
 * KillAtOnce stops, kills and reaps a set of processes.
 */
#include "tests/support/DescendantProcesses.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/ProcessMemory.h"

namespace Varnholde
{
    namespace
    {
        struct ProcessEntry
        {
            pid_t Parent;
            char State;
        };

        // Every process of the machine with its parent and state.
        std::map<pid_t, ProcessEntry> ReadProcessTable ()
        {
            std::map<pid_t, ProcessEntry> table;
            DIR* directory = opendir ("/proc");
            if (!directory)
                return table;

            for (struct dirent* entry = readdir (directory); entry; entry = readdir (directory))
            {
                // Non-numeric entries such as "self" give 0 from atoi and are skipped.
                const pid_t pid = static_cast<pid_t> (std::atoi (entry->d_name));
                if (pid <= 0)
                    continue;

                std::ifstream statFile (std::string ("/proc/") + entry->d_name + "/stat");
                std::string line;
                // A process that ended between readdir and the open has no readable stat, so it is
                // skipped.
                if (!std::getline (statFile, line))
                    continue;

                // "pid (command) state ppid ...": the command may hold blanks and parentheses.
                const std::string::size_type commandEnd = line.rfind (')');
                // The last ')' is used because the command may contain one. In "42 (a) b) S 7
                // ...", the state is two characters after it ('S') and the parent number starts
                // four after it (7). The size check makes sure both positions exist.
                if (commandEnd == std::string::npos || commandEnd + 4 >= line.size())
                    continue;

                ProcessEntry process;
                process.State = line[commandEnd + 2];
                process.Parent = static_cast<pid_t> (std::atoi (line.c_str() + commandEnd + 4));
                table[pid] = process;
            }
            closedir (directory);
            return table;
        }
    }

    DescendantProcesses::DescendantProcesses ()
    {
        // From now on, orphaned descendants are reparented to this process rather than to init, so
        // List keeps finding them. The result of the call is not checked.
        prctl (PR_SET_CHILD_SUBREAPER, 1);
    }

    DescendantProcesses::~DescendantProcesses ()
    {
        prctl (PR_SET_CHILD_SUBREAPER, 0);

        for (const auto& process : ReadProcessTable())
        {
            // Only zombies whose parent is this process are reaped, and WNOHANG keeps this from
            // blocking.
            if (process.second.Parent == getpid() && process.second.State == 'Z')
                waitpid (process.first, nullptr, WNOHANG);
        }
    }

    std::set<pid_t> DescendantProcesses::List ()
    {
        const std::map<pid_t, ProcessEntry> table = ReadProcessTable();

        std::set<pid_t> descendants;
        // A depth-first walk using a stack that starts with this process. The insert's result
        // ensures each pid is expanded only once. Zombies are neither listed nor walked into.
        std::vector<pid_t> parents { getpid() };
        while (!parents.empty())
        {
            const pid_t parent = parents.back();
            parents.pop_back();
            for (const auto& process : table)
            {
                if (process.second.Parent == parent && process.second.State != 'Z' && descendants.insert (process.first).second)
                    parents.push_back (process.first);
            }
        }
        return descendants;
    }

    void DescendantProcesses::KillAtOnce (const std::set<pid_t>& processes)
    {
        // All of them are stopped before any is killed, so none can react to another's death.
        for (pid_t process : processes)
            kill (process, SIGSTOP);
        for (pid_t process : processes)
            kill (process, SIGKILL);

        // Each is a child by now: of this process or, its parent killed, adopted by it.
        for (pid_t process : processes)
        {
            // Up to 500 tries 10 ms apart, about 5 s per process. The loop stops when waitpid
            // reports the process ended or fails, for example for a pid that is not a child.
            for (int attempt = 0; attempt < 500 && waitpid (process, nullptr, WNOHANG) == 0; ++attempt)
                usleep (10000);
        }
    }

    std::set<pid_t> DescendantProcesses::Running (const std::string& program)
    {
        char programFile[PATH_MAX];
        // realpath resolves links and relative parts. A program file that cannot be resolved gives
        // an empty set.
        if (!realpath (program.c_str(), programFile))
            return {};

        std::set<pid_t> processes;
        for (pid_t process : List())
        {
            // ExecutablePath is compared with the resolved path, so a link or a relative name
            // still matches the same file.
            if (ProcessMemory::ExecutablePath (process) == programFile)
                processes.insert (process);
        }
        return processes;
    }
}
