#ifndef VARNHOLDE_TESTS_SUPPORT_STANDINPROGRAM_H
#define VARNHOLDE_TESTS_SUPPORT_STANDINPROGRAM_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/EnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    // A program this machine lacks (xterm), played by a few lines of shell
    // found first on PATH for as long as the object lives. Where only the
    // argument list matters, RecordingProgram is the one to use.
    //
    // The code under test may stop waiting for a run that goes on (a time-out
    // leaves the child running). The destructor ends and reaps such runs, and
    // only those that are still children of this process, so it never
    // signals a process it did not start. A body that lives on must
    // therefore exec its last program, which keeps the run's process id.
    //     StandInProgram terminal ("xterm", "exec sleep 30");
    class StandInProgram
    {
    public:
        // body: /bin/sh text, "$@" being the arguments of the run.
        StandInProgram (const std::string& name, const std::string& body);
        StandInProgram (const StandInProgram&) = delete;
        StandInProgram& operator= (const StandInProgram&) = delete;
        ~StandInProgram ();

        // Where the body may leave files for the test to look at.
        const std::string& GetDirectory () const { return Directory.GetPath(); }
        // Runs that have not ended yet and that nobody waited for.
        size_t CountRunsGoingOn () const;

    private:
        std::vector<pid_t> GetRunProcessIds () const;
        static std::string Install (const TemporaryDirectory& directory, const std::string& name, const std::string& body);

        TemporaryDirectory Directory;
        EnvironmentVariable SearchPath;
    };
}

#endif
