/*
 * Installs a shell script under a program's name in a temporary directory, next to the files it
 * reads and writes: statuses lists exit codes one per line, runs counts runs, and run.N and
 * input.N keep each run's NUL-terminated arguments and, optionally, its standard input. The
 * constructor writes these files before putting the directory first on PATH, and GetCalls and
 * GetInputs read them back by run number.
 */
#include "tests/support/RecordingProgram.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace Varnholde
{
    namespace
    {
        // The shell hands a script found through PATH its own path as $0.
        // Run N leaves its arguments in run.N, each followed by a NUL byte,
        // and, where asked, its standard input in input.N.
        const char* const Script =
            "#!/bin/sh\n"
            "directory=${0%/*}\n"
            "run=$(( $(cat \"$directory/runs\") + 1 ))\n"
            "echo \"$run\" > \"$directory/runs\"\n"
            "for argument in \"$@\"; do printf '%s\\0' \"$argument\"; done > \"$directory/run.$run\"\n"
            "[ ! -e \"$directory/record-input\" ] || cat > \"$directory/input.$run\"\n"
            "status=$(sed -n \"${run}p\" \"$directory/statuses\")\n"
            "[ -n \"$status\" ] || status=$(tail -n 1 \"$directory/statuses\")\n"
            "[ ! -e \"$directory/body\" ] || . \"$directory/body\"\n"
            "exit \"$status\"\n";

        void WriteFile (const std::string& path, const std::string& content)
        {
            std::ofstream file (path, std::ios::binary | std::ios::trunc);
            file << content;
            // flush reports a failed open or a failed write through the stream state.
            if (!file.flush())
                throw std::runtime_error ("cannot write " + path);
        }

        std::string ReadFile (const std::string& path)
        {
            std::ifstream file (path, std::ios::binary);
            if (!file)
                throw std::runtime_error ("cannot read " + path);
            return std::string (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>());
        }
    }

    RecordingProgram::RecordingProgram (const std::string& name, const std::vector<int>& exitStatuses)
        : RecordingProgram (name, exitStatuses, { IgnoreInput, std::string() })
    {
    }

    // Relies on Directory being declared before SearchPath: members initialise in declaration
    // order, so the directory exists when Install writes into it.
    RecordingProgram::RecordingProgram (const std::string& name, const std::vector<int>& exitStatuses, const Behaviour& behaviour)
        : SearchPath ("PATH", Install (Directory, name, exitStatuses, behaviour))
    {
    }

    int RecordingProgram::CountRuns () const
    {
        // The runs file holds the count followed by a newline, which stoi ignores.
        return std::stoi (ReadFile (Directory / "runs"));
    }

    RecordingProgram::CallList RecordingProgram::GetCalls () const
    {
        CallList calls;
        const int runs = CountRuns();
        for (int run = 1; run <= runs; ++run)
        {
            const std::string recorded = ReadFile (Directory / ("run." + std::to_string (run)));
            ArgumentList arguments;
            // Every argument ends in a NUL, so splitting at each NUL yields them in order:
            // "-t\0vfat\0" becomes { "-t", "vfat" }, and an empty file, from a run without
            // arguments, gives an empty list.
            for (size_t start = 0; start < recorded.size(); )
            {
                size_t end = recorded.find ('\0', start);
                arguments.push_back (recorded.substr (start, end - start));
                start = end + 1;
            }
            calls.push_back (arguments);
        }
        return calls;
    }

    std::vector<std::string> RecordingProgram::GetInputs () const
    {
        std::vector<std::string> inputs;
        const int runs = CountRuns();
        for (int run = 1; run <= runs; ++run)
        {
            const std::string input = Directory / ("input." + std::to_string (run));
            // A run without an input file yields an empty text, which keeps the list aligned with
            // the runs.
            inputs.push_back (std::filesystem::exists (input) ? ReadFile (input) : std::string());
        }
        return inputs;
    }

    // Writes the script and its files, and returns the PATH that finds it first.
    std::string RecordingProgram::Install (const TemporaryDirectory& directory, const std::string& name, const std::vector<int>& exitStatuses,
        const Behaviour& behaviour)
    {
        // The script falls back to the last status line once the runs outnumber the lines, so at
        // least one line is needed.
        if (exitStatuses.empty())
            throw std::invalid_argument ("a recording program needs an exit status");

        std::string statuses;
        for (int status : exitStatuses)
            statuses += std::to_string (status) + "\n";

        WriteFile (directory / "statuses", statuses);
        // Starts at "0\n" so that the first run's $(( ... + 1 )) yields 1.
        WriteFile (directory / "runs", "0\n");
        if (behaviour.Input == RecordInput)
            WriteFile (directory / "record-input", std::string());
        if (!behaviour.Body.empty())
            WriteFile (directory / "body", behaviour.Body + "\n");
        WriteFile (directory / name, Script);
        // owner_all replaces the mode with read, write and execute for the owner only, which lets
        // the shell run it.
        std::filesystem::permissions (directory / name, std::filesystem::perms::owner_all);

        const char* path = std::getenv ("PATH");
        return directory.GetPath() + (path && *path ? ":" + std::string (path) : "");
    }
}
