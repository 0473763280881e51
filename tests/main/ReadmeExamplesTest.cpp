// The README's everyday commands, typed at a terminal as they stand in a
// directory of the test's own, on a machine that has nothing prepared for
// them: each ends with status 0 and shows what the README shows.

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/main/MountCommandFixture.h"
#include "tests/support/TerminalSession.h"

namespace Varnholde
{
    namespace
    {
        typedef MountCommandTest ReadmeExamplesTest;

        // A command of the README ("$ " and the command) and the lines it shows.
        struct Example
        {
            std::string Command;
            std::vector<std::string> Shown;
        };

        std::vector<Example> ExamplesOfSection (const std::string& heading)
        {
            const char* sourceDirectory = std::getenv ("VARNHOLDE_SOURCE_DIR");
            std::ifstream readme (std::string (sourceDirectory ? sourceDirectory : ".") + "/README.md");

            std::vector<Example> examples;
            bool inSection = false;
            bool inBlock = false;
            for (std::string line; std::getline (readme, line);)
            {
                if (line.rfind ("## ", 0) == 0)
                    inSection = line == heading;
                else if (inSection && line.rfind ("```", 0) == 0)
                    inBlock = !inBlock;
                else if (inSection && inBlock && line.rfind ("$ ", 0) == 0)
                    examples.push_back (Example { line.substr (2), { } });
                else if (inSection && inBlock && !examples.empty())
                    examples.back().Shown.push_back (line);
            }
            return examples;
        }

        std::string EscapeForPattern (const std::string& text)
        {
            return std::regex_replace (text, std::regex (R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
        }

        // A line the README shows, as a pattern: the directory the example
        // ran in, a slot, a loop device and a speed differ from run to run.
        std::regex PatternOfShownLine (const std::string& shown, const std::string& directory)
        {
            std::string pattern = EscapeForPattern (shown);
            pattern = std::regex_replace (pattern, std::regex ("/tmp/rd"), std::regex_replace (EscapeForPattern (directory), std::regex ("\\$"), "$$$$"));
            pattern = std::regex_replace (pattern, std::regex ("^[0-9]+:"), "[0-9]+:");
            pattern = std::regex_replace (pattern, std::regex ("/dev/loop[0-9]+"), "/dev/loop[0-9]+");
            pattern = std::regex_replace (pattern, std::regex (R"(Speed: +[0-9]+ MB/s)"), "Speed: +[0-9.]+ [KMGT]?B/s");
            return std::regex (pattern);
        }

        std::vector<std::string> LinesOf (const std::string& text)
        {
            std::vector<std::string> lines;
            std::istringstream stream (text);
            for (std::string line; std::getline (stream, line);)
            {
                line.erase (line.find_last_not_of (' ') + 1);
                lines.push_back (line);
            }
            return lines;
        }

        // The shell's prompt begins each line that a command was typed on.
        bool IsPromptLine (const std::string& line)
        {
            return line.rfind ("$", 0) == 0;
        }

        size_t LastPromptLine (const std::vector<std::string>& lines)
        {
            size_t last = 0;
            for (size_t i = 0; i < lines.size(); ++i)
            {
                if (IsPromptLine (lines[i]))
                    last = i;
            }
            return last;
        }
    }

    TEST_F (ReadmeExamplesTest, EverydayCommandsRunAndShowWhatTheReadmeShows)
    {
        const std::vector<Example> examples = ExamplesOfSection ("## Everyday commands");
        ASSERT_GE (examples.size(), 5u);

        TerminalSession terminal;
        terminal.StartShellLine ("cd " + Volumes.GetPath());
        ASSERT_EQ (0, terminal.WaitForExit());

        const std::string program = "varnholde ";
        for (const Example& example : examples)
        {
            SCOPED_TRACE (example.Command);
            std::string command = example.Command;
            if (command.rfind (program, 0) == 0)
                command = ProgramPath() + " " + command.substr (program.size());

            const size_t promptLine = LastPromptLine (LinesOf (terminal.Screen()));
            terminal.StartShellLine (command);
            ASSERT_EQ (0, terminal.WaitForExit()) << terminal.Screen();

            // What the command showed: the lines up to the next prompt. The
            // list holds the volumes of others too.
            const std::vector<std::string> screen = LinesOf (terminal.Screen());
            std::vector<std::string> shown;
            for (size_t i = promptLine + 1; i < screen.size() && !IsPromptLine (screen[i]); ++i)
            {
                if (example.Command != "varnholde -l" || screen[i].find (Volumes.GetPath()) != std::string::npos)
                    shown.push_back (screen[i]);
            }

            ASSERT_EQ (example.Shown.size(), shown.size()) << terminal.Screen();
            for (size_t i = 0; i < shown.size(); ++i)
                EXPECT_TRUE (std::regex_match (shown[i], PatternOfShownLine (example.Shown[i], Volumes.GetPath()))) << shown[i];
        }

        const std::string volume = Volumes / "volume.vrn";
        if (Listed (volume))
            Run ({ "-d", volume });
        EXPECT_FALSE (Listed (volume));
    }
}
