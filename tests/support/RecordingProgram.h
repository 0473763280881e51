#ifndef VARNHOLDE_TESTS_SUPPORT_RECORDINGPROGRAM_H
#define VARNHOLDE_TESTS_SUPPORT_RECORDINGPROGRAM_H

#include <string>
#include <vector>

#include "tests/support/EnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    // A stand-in for a system program, for tests that check only the
    // argument lists the program is started with: a script named like the
    // program in a directory of its own, put first on PATH for as long as
    // the object lives. Each run records its arguments and ends with the
    // next exit status of the list given; the last one repeats. Runs are
    // expected one at a time.
    //     RecordingProgram mount ("mount", { 1, 0 });   // fails once, then succeeds
    //     ...
    //     EXPECT_EQ ((RecordingProgram::CallList { { "-t", "vfat", ... }, ... }), mount.GetCalls());
    // A stand-in may also keep what each run reads on its standard input,
    // and act like the program it plays through a few lines of shell:
    //     RecordingProgram dmsetup ("dmsetup", { 1, 0 }, { RecordingProgram::RecordInput, "[ \"$status\" != 0 ] || touch made" });
    class RecordingProgram
    {
    public:
        typedef std::vector<std::string> ArgumentList;
        typedef std::vector<ArgumentList> CallList;

        enum InputHandling { IgnoreInput, RecordInput };

        // What a run does besides recording its arguments.
        struct Behaviour
        {
            // RecordInput: the run reads its standard input to the end and keeps it (see GetInputs).
            InputHandling Input;
            // /bin/sh text run last, with the run's arguments as "$@" and the
            // exit status it is about to end with as $status, which it may change.
            std::string Body;
        };

        explicit RecordingProgram (const std::string& name, const std::vector<int>& exitStatuses = { 0 });
        RecordingProgram (const std::string& name, const std::vector<int>& exitStatuses, const Behaviour& behaviour);
        RecordingProgram (const RecordingProgram&) = delete;
        RecordingProgram& operator= (const RecordingProgram&) = delete;

        // Every run so far, oldest first.
        CallList GetCalls () const;
        // The standard input of every run so far, oldest first; empty texts
        // unless the input is recorded.
        std::vector<std::string> GetInputs () const;

    private:
        static std::string Install (const TemporaryDirectory& directory, const std::string& name, const std::vector<int>& exitStatuses,
            const Behaviour& behaviour);
        int CountRuns () const;

        TemporaryDirectory Directory;
        EnvironmentVariable SearchPath;
    };
}

#endif
