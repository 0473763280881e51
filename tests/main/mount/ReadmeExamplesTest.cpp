// The README's everyday commands, typed at a terminal as they stand in a
// directory of the test's own, on a machine that has nothing prepared for
// them: each ends with status 0 and shows what the README shows.

#include <algorithm>
#include <cstdlib>
#include <fstream>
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

        // Each run of the characters given that follows the prefix becomes "#".
        std::string Masked (std::string text, const std::string& prefix, const std::string& characters)
        {
            for (size_t at = text.find (prefix); at != std::string::npos; at = text.find (prefix, at + prefix.size() + 1))
            {
                const size_t start = at + prefix.size();
                const size_t end = std::min (text.find_first_not_of (characters, start), text.size());
                text.replace (start, end - start, "#");
            }
            return text;
        }

        // A line as the README shows it: the directory the example ran in
        // stands as /tmp/rd; a slot, a loop device and a speed, which
        // differ from run to run, are masked.
        std::string AsShown (std::string line, const std::string& directory)
        {
            for (size_t at = line.find (directory); !directory.empty() && at != std::string::npos; at = line.find (directory, at))
                line.replace (at, directory.size(), "/tmp/rd");

            const size_t slotEnd = line.find_first_not_of ("0123456789");
            if (slotEnd != 0 && slotEnd != std::string::npos && line[slotEnd] == ':')
                line.replace (0, slotEnd, "#");
            line = Masked (line, "/dev/loop", "0123456789");
            return Masked (line, "Speed:", " 0123456789.KMGTB/s");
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
                EXPECT_EQ (AsShown (example.Shown[i], std::string()), AsShown (shown[i], Volumes.GetPath()));
        }

        const std::string volume = Volumes / "volume.vrn";
        if (Listed (volume))
            Run ({ "-d", volume });
        EXPECT_FALSE (Listed (volume));
    }
}
