#ifndef VARNHOLDE_TESTS_MAIN_CONSOLERUN_H
#define VARNHOLDE_TESTS_MAIN_CONSOLERUN_H

#include <string>
#include <utility>
#include <vector>

namespace Varnholde
{
    // What one scripted run of the built program did, its streams apart.
    struct ConsoleRun
    {
        int ExitStatus;             // -1: killed after the time allowed
        std::string Output;
        std::string ErrorOutput;
    };

    // The built program with these arguments and environment changes
    // (name, value), reading its standard input from the text given (empty:
    // end of input at once); standard output and error go to files, so
    // what the program's own children keep open does not hold the run up.
    ConsoleRun RunConsoleProgram (const std::vector<std::string>& arguments, const std::string& input = std::string(),
        const std::vector<std::pair<std::string, std::string>>& environment = {});

    // ${VARNHOLDE_BINARY_DIR}/varnholde
    std::string ConsoleProgramPath ();
}

#endif
