// The console program's words as a new user meets them: the help covers
// every option the command line takes and points to nothing that is not
// there; an option without a console equivalent says so and fails; a
// refusal names the option, the volume or the value it is about.

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/main/ConsoleRun.h"
#include "tests/support/KernelVfat.h"
#include "tests/support/TemporaryDirectory.h"

using namespace Varnholde;

namespace
{
    std::string ReadWholeFile (const std::string& path)
    {
        std::ifstream file (path);
        std::ostringstream content;
        content << file.rdbuf();
        return content.str();
    }

    // A file big enough to be looked at as a volume, which no password opens.
    std::string CreateMegabyteNonVolume (const TemporaryDirectory& directory)
    {
        const std::string path = directory / "notavolume.img";
        std::ofstream (path, std::ios::binary) << std::string (1024 * 1024, 'x');
        return path;
    }

    // The long names of the parser's usage summary ("  -c, --create",
    // "  --auto-mount=<str>"): every option the command line accepts.
    std::set<std::string> OptionsOfTheUsageSummary (const std::string& usage)
    {
        std::set<std::string> options;
        const std::regex option ("^  (?:-[A-Za-z], )?(--[a-z-]+)");
        std::istringstream lines (usage);
        std::string line;
        while (std::getline (lines, line))
        {
            std::smatch match;
            if (std::regex_search (line, match, option))
                options.insert (match[1]);
        }
        return options;
    }
}

TEST (ConsoleWordsTest, HelpExplainsEveryOptionTheCommandLineAccepts)
{
    const ConsoleRun run = RunConsoleProgram ({ "--help" });
    ASSERT_EQ (0, run.ExitStatus);

    const std::set<std::string> accepted = OptionsOfTheUsageSummary (run.ErrorOutput);
    ASSERT_GT (accepted.size(), 40u) << run.ErrorOutput;
    for (const std::string& option : accepted)
    {
        // An entry of its own: the option at the start of a heading line.
        const std::regex heading ("\n(-[A-Za-z], )?" + option + "[=\\[\n]");
        EXPECT_TRUE (std::regex_search (run.Output, heading)) << option << " is not explained in the help";
    }
}

// Nothing the program points to is missing: no guide, no graphical
// interface; the hidden-volume procedure names the filesystem that works.
TEST (ConsoleWordsTest, HelpPointsOnlyToWhatThisProgramHas)
{
    const ConsoleRun run = RunConsoleProgram ({ "-h" });
    ASSERT_EQ (0, run.ExitStatus);

    for (const char* absent : { ".pdf", "User Guide", "graphical", "Tools" })
        EXPECT_EQ (std::string::npos, run.Output.find (absent)) << absent;

    EXPECT_NE (std::string::npos, run.Output.find ("--filesystem=FAT outer.vrn")) << run.Output;
    EXPECT_NE (std::string::npos, run.Output.find ("ext2, ext3 and ext4 write\n across all of it")) << run.Output;
    EXPECT_NE (std::string::npos, run.Output.find ("vfat in /proc/filesystems")) << "what FAT needs";
    EXPECT_NE (std::string::npos, run.Output.find ("--create-keyfile refuses it even with --force")) << "--force as it is";
}

// Each refusal: the exit status, then the option or value named and what
// to do instead, on standard error; nothing on standard output.
TEST (ConsoleWordsTest, OptionsWithoutAConsoleEquivalentSayWhyAndFail)
{
    TemporaryDirectory directory;
    const std::string nonVolume = CreateMegabyteNonVolume (directory);
    const std::string emptyPath = directory.GetPath();

    const struct
    {
        std::vector<std::string> Arguments;
        std::vector<std::pair<std::string, std::string>> Environment;
        std::vector<std::string> Named;
    } cases[] =
    {
        { { "--background-task" }, { }, { "--background-task is not available", "dismounted with -d" } },
        { { "--background-task", "--test" }, { }, { "--background-task is not available" } },
        // Refused before the volume is even looked at: no file manager here.
        { { "--explore", "--non-interactive", "-p", "x", "-k", "", directory / "absent.vrn" }, { { "PATH", emptyPath } },
            { "--explore is not available", "nautilus", "Mount without --explore" } },
        { { "--explore", "--auto-mount=favorites", "--non-interactive" }, { { "PATH", emptyPath }, { "HOME", emptyPath } },
            { "--explore is not available" } },
        // Which of the new password or keyfiles is missing, and how to give them.
        { { "--non-interactive", "-C", "-p", "x", "-k", "", nonVolume }, { }, { "--new-password", "--new-keyfiles" } },
    };

    for (const auto& c : cases)
    {
        const ConsoleRun run = RunConsoleProgram (c.Arguments, "", c.Environment);
        EXPECT_EQ (1, run.ExitStatus) << c.Arguments[0];
        EXPECT_EQ ("", run.Output) << c.Arguments[0];
        for (const std::string& named : c.Named)
            EXPECT_NE (std::string::npos, run.ErrorOutput.find (named)) << c.Arguments[0] << ": " << run.ErrorOutput;
    }
}

// Saved preferences hold what this program acts on, nothing of a tray,
// auto-dismounts, log-on starts or explorer windows.
TEST (ConsoleWordsTest, SavedPreferencesHoldOnlySettingsOfThisProgram)
{
    TemporaryDirectory home;
    const ConsoleRun run = RunConsoleProgram ({ "--save-preferences" }, "", { { "HOME", home.GetPath() } });
    ASSERT_EQ (0, run.ExitStatus) << run.ErrorOutput;

    const std::string saved = ReadWholeFile (home / ".Varnholde/Configuration.xml");
    EXPECT_NE (std::string::npos, saved.find ("\"NoKernelCrypto\"")) << saved;
    for (const char* absent : { "BackgroundTask", "CloseExplorerWindows", "ScreenSaver", "OnLogon", "LogOff", "Inactivity", "AutoDismount",
        "PowerSaving", "IdleTime" })
    {
        EXPECT_EQ (std::string::npos, saved.find (absent)) << absent << " in\n" << saved;
    }
}

// The creation dialogue read from a script, up to the question that ends
// the input: nothing is written before it. A hidden volume points to the
// help's procedure; the filesystem offered first is one this kernel mounts.
TEST (ConsoleWordsTest, CreationDialoguePointsToTheHelpAndOffersWhatTheKernelMounts)
{
    TemporaryDirectory directory;
    const std::string host = CreateMegabyteNonVolume (directory);

    const ConsoleRun hidden = RunConsoleProgram ({ "-c", host }, "2\n");
    EXPECT_EQ (1, hidden.ExitStatus);
    EXPECT_NE (std::string::npos, hidden.Output.find ("\nIMPORTANT: A hidden volume is safe only when it is made by the procedure under -c in the help"
        " (varnholde -h)")) << hidden.Output;
    EXPECT_EQ (std::string::npos, hidden.Output.find ("graphical")) << hidden.Output;

    const std::string created = directory / "new.img";
    const ConsoleRun normal = RunConsoleProgram ({ "-c", created }, "1\n10M\n\n\n");
    EXPECT_EQ (1, normal.ExitStatus);
    const std::string menu = KernelOffersVfat ()
        ? "\nFilesystem:\n 1) None\n 2) FAT\n 3) Linux Ext2\n 4) Linux Ext3\n 5) Linux Ext4\nSelect [2]: "
        : "\nFilesystem:\n 1) None\n 2) FAT (this kernel cannot mount it: no vfat)\n 3) Linux Ext2\n 4) Linux Ext3\n 5) Linux Ext4\nSelect [4]: ";
    EXPECT_NE (std::string::npos, normal.Output.find (menu)) << normal.Output;
    EXPECT_FALSE (PathExists (created));
}
