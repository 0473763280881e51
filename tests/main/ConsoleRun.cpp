/*
 * Runs the built console program in a forked child whose standard input is a temporary file
 * holding the given text and whose standard output and error go to files, then waits for it and
 * reads both files back. The temporary directory lives for the whole call, so the files still
 * exist when they are read. A normal exit yields its code, a death by signal yields 128 plus the
 * signal number, and a wait result of -1 leaves the status at -1.
 */
#include "tests/main/ConsoleRun.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/ChildWait.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        std::string ReadWholeFile (const std::string& path)
        {
            std::ifstream file (path, std::ios::binary);
            // A file that failed to open gives an empty stream range, so the result is then an
            // empty string rather than an error.
            return std::string (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>());
        }
    }

    std::string ConsoleProgramPath ()
    {
        const char* directory = std::getenv ("VARNHOLDE_BINARY_DIR");
        // Unlike the mount fixture's ProgramPath, no fallback directory is used: a missing
        // variable fails the caller at once.
        if (!directory)
            throw std::runtime_error ("VARNHOLDE_BINARY_DIR is not set");
        return std::string (directory) + "/varnholde";
    }

    ConsoleRun RunConsoleProgram (const std::vector<std::string>& arguments, const std::string& input,
        const std::vector<std::pair<std::string, std::string>>& environment)
    {
        TemporaryDirectory directory;
        const std::string inputFile = directory / "input";
        const std::string outputFile = directory / "output";
        const std::string errorFile = directory / "error";
        std::ofstream (inputFile, std::ios::binary) << input;

        const std::string program = ConsoleProgramPath();
        std::vector<char*> argv;
        // The program name is fixed whatever the path, and the other entries point into the
        // caller's strings, which outlive the exec.
        argv.push_back (const_cast<char*> ("varnholde"));
        for (const std::string& argument : arguments)
            argv.push_back (const_cast<char*> (argument.c_str()));
        argv.push_back (nullptr);

        const pid_t child = fork();
        if (child == -1)
            throw std::runtime_error ("fork failed");

        if (child == 0)
        {
            // Runs only in the child, so the test process's own environment is left unchanged.
            for (const auto& variable : environment)
                setenv (variable.first.c_str(), variable.second.c_str(), 1);

            const int in = open (inputFile.c_str(), O_RDONLY);
            const int out = open (outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open (errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Any failed open or redirection exits with 127, the same code as a failed execv, so
            // the parent sees 127 in both cases.
            if (in == -1 || out == -1 || err == -1 || dup2 (in, 0) == -1 || dup2 (out, 1) == -1 || dup2 (err, 2) == -1)
                _exit (127);

            execv (program.c_str(), argv.data());
            _exit (127);
        }

        const int status = WaitForChildOrKill (child, 60000);
        int exitStatus = -1;
        // For example, a child killed by SIGKILL (9) reports 137.
        if (status != -1 && WIFEXITED (status))
            exitStatus = WEXITSTATUS (status);
        else if (status != -1 && WIFSIGNALED (status))
            exitStatus = 128 + WTERMSIG (status);

        // Both files are read before the temporary directory is destroyed at the end of the
        // function.
        return ConsoleRun { exitStatus, ReadWholeFile (outputFile), ReadWholeFile (errorFile) };
    }
}
