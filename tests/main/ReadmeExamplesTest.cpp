// The README's everyday commands, typed at a terminal as they stand in a
// directory of the test's own, on a machine that has nothing prepared for
// them: each ends with status 0.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/main/MountCommandFixture.h"
#include "tests/support/TerminalSession.h"

namespace Varnholde
{
    namespace
    {
        typedef MountCommandTest ReadmeExamplesTest;

        // The command lines ("$ " and the command) of the section.
        std::vector<std::string> CommandLinesOfSection (const std::string& heading)
        {
            const char* sourceDirectory = std::getenv ("VARNHOLDE_SOURCE_DIR");
            std::ifstream readme (std::string (sourceDirectory ? sourceDirectory : ".") + "/README.md");

            std::vector<std::string> commands;
            bool inSection = false;
            for (std::string line; std::getline (readme, line);)
            {
                if (line.rfind ("## ", 0) == 0)
                    inSection = line == heading;
                else if (inSection && line.rfind ("$ ", 0) == 0)
                    commands.push_back (line.substr (2));
            }
            return commands;
        }
    }

    TEST_F (ReadmeExamplesTest, EverydayCommandsRunAsWritten)
    {
        const std::vector<std::string> commands = CommandLinesOfSection ("## Everyday commands");
        ASSERT_GE (commands.size(), 5u);

        TerminalSession terminal;
        terminal.StartShellLine ("cd " + Volumes.GetPath());
        ASSERT_EQ (0, terminal.WaitForExit());

        const std::string program = "varnholde ";
        for (std::string command : commands)
        {
            // The one that asks for everything, typed random data included,
            // has its own terminal test.
            if (command.find ("--backup-headers") != std::string::npos && command.find ("--non-interactive") == std::string::npos)
                continue;

            if (command.rfind (program, 0) == 0)
                command = ProgramPath() + " " + command.substr (program.size());
            terminal.StartShellLine (command);
            EXPECT_EQ (0, terminal.WaitForExit()) << command << "\n" << terminal.Screen();
        }

        const std::string volume = Volumes / "volume.vrn";
        if (Listed (volume))
            Run ({ "-d", volume });
        EXPECT_FALSE (Listed (volume));
    }
}
