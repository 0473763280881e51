#ifndef VARNHOLDE_TESTS_SUPPORT_DESCENDANTPROCESSES_H
#define VARNHOLDE_TESTS_SUPPORT_DESCENDANTPROCESSES_H

#include <sys/types.h>

#include <set>
#include <string>

namespace Varnholde
{
    // The processes started from this one, found by descent, never by name.
    // For its lifetime the test process adopts what its descendants leave
    // behind (a server that forked away from its parent, a tmux server), so
    // that these stay its descendants too; the destructor gives that up and
    // reaps the adopted processes that have ended.
    //
    //     DescendantProcesses descendants;         // before anything starts
    //     TerminalSession terminal;
    //     const std::set<pid_t> before = DescendantProcesses::List();
    //     ...                                       // the program runs and ends
    //     EXPECT_EQ (before, DescendantProcesses::List());
    class DescendantProcesses
    {
    public:
        DescendantProcesses ();
        DescendantProcesses (const DescendantProcesses&) = delete;
        DescendantProcesses& operator= (const DescendantProcesses&) = delete;
        ~DescendantProcesses ();

        // The living descendants of this process now (ended ones that no one
        // has reaped yet left out).
        static std::set<pid_t> List ();
        // Those of them that run this program (the file, whatever link or
        // relative path names it), not the shell or tmux that started it.
        static std::set<pid_t> Running (const std::string& program);
        // Every one of them killed at the same moment, as a crash or the
        // out-of-memory killer ends all of a program's processes: all
        // stopped first, so that none acts on another's end, then killed,
        // and reaped.
        static void KillAtOnce (const std::set<pid_t>& processes);
    };
}

#endif
