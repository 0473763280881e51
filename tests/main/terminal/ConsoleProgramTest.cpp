// The console program driven by a script: standard input from a file,
// standard output, standard error and the exit status checked apart.

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/Process.h"
#include "tests/main/ConsoleRun.h"
#include "tests/support/SoftHsmFixture.h"
#include "tests/support/TemporaryDirectory.h"

using namespace Varnholde;

namespace
{
    // The whole line that a passing self test prints; several cases compare the entire standard
    // output with it, so its newline counts.
    const std::string SelfTestLine = "Self-tests of all algorithms passed\n";
    // The general failure line; at a terminal it comes after the cause, so a later check looks for
    // it behind a newline.
    const std::string TokenLibraryFailure = "Error: Failed to initialize PKCS #11 security token library.\n";

    // A file of the test's own that opens with no password.
    std::string CreateNonVolume (const TemporaryDirectory& directory)
    {
        const std::string path = directory / "notavolume.img";
        // 256 KiB of one byte: large enough to pass the size check that a 100-byte file fails, so
        // a mount of it gets as far as the password and PIN questions.
        std::ofstream (path, std::ios::binary) << std::string (256 * 1024, 'x');
        return path;
    }

    // A Latin-1 locale of the test's own (LOCPATH), in which a character
    // above 0xFF has no multibyte form; the environment that selects it.
    std::vector<std::pair<std::string, std::string>> BuildLatin1Locale (const TemporaryDirectory& directory)
    {
        // localedef builds the en_US definition with the ISO-8859-1 character map into a
        // subdirectory of the test's own directory, so no system locale is needed.
        Process::Execute ("localedef", { "-i", "en_US", "-f", "ISO-8859-1", directory / "en_US.ISO-8859-1" });
        // LOCPATH makes the C library look for locales in that directory, and the LC_ALL value
        // must equal the subdirectory name given to localedef for it to be found there.
        return { { "LOCPATH", directory.GetPath() }, { "LC_ALL", "en_US.ISO-8859-1" } };
    }
}

TEST (ConsoleProgramTest, CommandsWithoutQuestionsPrintOnStandardOutputOnly)
{
    const struct
    {
        std::vector<std::string> Arguments;
        std::string Output;
    } cases[] =
    {
        { { "--version" }, "Varnholde 1.3\n" },
        { { "--test" }, SelfTestLine },
        { { "--test", "--non-interactive" }, SelfTestLine },
    };

    // Each case is a separate run; the first argument labels a failure, which tells the version
    // case from the two self-test cases.
    for (const auto& c : cases)
    {
        const ConsoleRun run = RunConsoleProgram (c.Arguments);
        EXPECT_EQ (0, run.ExitStatus) << c.Arguments[0];
        EXPECT_EQ (c.Output, run.Output);
        EXPECT_EQ ("", run.ErrorOutput);
    }
}

// The self test names the cipher implementation it ran on, the one the
// processor's instruction sets select.
TEST (ConsoleProgramTest, VerboseSelfTestNamesTheCipherImplementation)
{
    const ConsoleRun run = RunConsoleProgram ({ "--test", "--verbose" });
    EXPECT_EQ (0, run.ExitStatus);
    // MatchesRegex must match the whole output, so nothing may come before the implementation line
    // or after the self-test line.
    EXPECT_THAT (run.Output, ::testing::MatchesRegex ("Cipher implementation: (portable|AVX2|AVX-512)\n" + SelfTestLine));
    EXPECT_EQ ("", run.ErrorOutput);
}

TEST (ConsoleProgramTest, HelpBeginsWithTwoEmptyLines)
{
    const ConsoleRun run = RunConsoleProgram ({ "-h" });
    EXPECT_EQ (0, run.ExitStatus);
    // find returns 0 only when the output begins with the two newlines and the synopsis heading.
    EXPECT_EQ (0u, run.Output.find ("\n\nSynopsis:\n"));
}

TEST (ConsoleProgramTest, NonInteractiveMountWithoutVolumeIsAMissingArgument)
{
    // With --non-interactive, a missing volume path is an argument error and not a question.
    const ConsoleRun run = RunConsoleProgram ({ "--non-interactive", "--mount" });
    EXPECT_EQ (1, run.ExitStatus);
    EXPECT_EQ ("", run.Output);
    EXPECT_EQ ("Error: A required argument is missing:\nVOLUME_PATH\n", run.ErrorOutput);
}

TEST (ConsoleProgramTest, EndOfInputAtAQuestionIsToldWithStatusOne)
{
    // Without --non-interactive the program asks for the path, and the empty input ends at once:
    // the unanswered prompt stays on standard output and the error goes to standard error.
    const ConsoleRun run = RunConsoleProgram ({ "--mount" });
    EXPECT_EQ (1, run.ExitStatus);
    EXPECT_EQ ("Enter volume path: ", run.Output);
    EXPECT_EQ ("Error: The input ended before the question was answered.\n", run.ErrorOutput);
}

TEST (ConsoleProgramTest, SavedPreferencesAreWrittenToTheSettingsDirectory)
{
    TemporaryDirectory home;
    // HOME points at a fresh directory so the preferences are written there; the check below only
    // tests that the file can be opened.
    const ConsoleRun run = RunConsoleProgram ({ "--save-preferences" }, "", { { "HOME", home.GetPath() } });
    EXPECT_EQ (0, run.ExitStatus) << run.ErrorOutput;
    EXPECT_EQ ("", run.Output);
    EXPECT_TRUE (std::ifstream (home / ".Varnholde/Configuration.xml").good());
}

TEST (ConsoleProgramTest, TokenLibraryThatFailsToLoadStopsOnlyAScript)
{
    TemporaryDirectory directory;
    // The module path lies in a new empty directory, so loading it fails.
    const std::string library = "--token-lib=" + directory / "missing-module.so";

    // At a terminal the cause, then the general failure; the command still runs.
    const ConsoleRun interactive = RunConsoleProgram ({ library, "--test" });
    // At a terminal the load failure is reported but the self test still runs and succeeds.
    EXPECT_EQ (0, interactive.ExitStatus);
    EXPECT_EQ (SelfTestLine, interactive.Output);
    EXPECT_EQ (0u, interactive.ErrorOutput.find ("Error: ")) << interactive.ErrorOutput;
    EXPECT_NE (std::string::npos, interactive.ErrorOutput.find ("\n" + TokenLibraryFailure)) << interactive.ErrorOutput;

    // In a script the same failure ends the run with status 1 before the self test prints
    // anything.
    const ConsoleRun script = RunConsoleProgram ({ library, "--non-interactive", "--test" });
    EXPECT_EQ (1, script.ExitStatus);
    EXPECT_EQ ("", script.Output);
    EXPECT_NE (std::string::npos, script.ErrorOutput.find (TokenLibraryFailure)) << script.ErrorOutput;
}

// The PIN of a token keyfile is read without echo and handed to the token;
// whatever happens to it, it never appears in a message.
TEST (ConsoleProgramTest, TokenPinEntry)
{
    SoftHsmFixture softHsm;
    // A SoftHSM token labelled Card with PIN 1234; the slot it returns goes into the keyfile
    // address below.
    const unsigned long slot = softHsm.InitializeToken ("Card", "1234");
    TemporaryDirectory directory;
    const std::string volume = CreateNonVolume (directory);
    // The mount directory given exists: one missing is refused before the PIN.
    ASSERT_EQ (0, mkdir ((directory / "mnt").c_str(), 0700));

    // The keyfile names a file the token does not hold, so a right PIN leads to a not-found error
    // instead of a mount.
    const std::vector<std::string> mount = {
        "--token-lib=" + std::string (SoftHsmFixture::ModulePath), "--mount", volume, directory / "mnt",
        "-p", "x", "-k", "token://slot/" + std::to_string (slot) + "/file/absent.key", "--protect-hidden=no" };
    const std::string prompt = "Enter password/PIN for token 'Card': ";
    // The locale directory must outlive every run that uses the Latin-1 environment, so it is made
    // before the loop.
    const TemporaryDirectory localeDirectory;
    const std::vector<std::pair<std::string, std::string>> latin1 = BuildLatin1Locale (localeDirectory);

    const struct
    {
        const char* Case;
        std::string Input;
        std::vector<std::pair<std::string, std::string>> Environment;
        std::string Output;
        std::string ErrorOutput;
    } cases[] =
    {
        { "right PIN: the login works, the keyfile is missing", "1234\n", {},
            prompt + "\n", "Error: Security token keyfile not found.\n" },
        // The end of input cancels: the keyfile is not said to be missing.
        { "wrong PIN: asked again until the input ends", "9999-typed\n", {},
            prompt + "\n" + prompt, "Error: Password for security token is incorrect.\n" },
        { "PIN the locale cannot hold (a euro sign in Latin-1)", "p\xe2\x82\xacn-typed\n", latin1,
            prompt + "\n", "Error: Invalid characters encountered.\n" },
    };

    for (const auto& c : cases)
    {
        // Input comes from a string; after the given line it ends, so the wrong-PIN case sees the
        // prompt a second time and then stops with the PIN error.
        const ConsoleRun run = RunConsoleProgram (mount, c.Input, c.Environment);
        EXPECT_EQ (1, run.ExitStatus) << c.Case;
        // The newline after each prompt is the one the program writes in place of the hidden
        // entry.
        EXPECT_EQ (c.Output, run.Output) << c.Case;
        EXPECT_EQ (c.ErrorOutput, run.ErrorOutput) << c.Case;
        // The wrong and invalid PINs carry the marker typed, so one search over both streams
        // catches any echo of them.
        EXPECT_EQ (std::string::npos, (run.Output + run.ErrorOutput).find ("typed")) << c.Case;
    }
}

// What is wrong with an input is said in words about that input, never as
// the name of an exception or a bare system text.
TEST (ConsoleProgramTest, InputsThatCannotServeAreToldInWords)
{
    TemporaryDirectory directory;
    const std::string fifo = directory / "fifo";
    ASSERT_EQ (0, mkfifo (fifo.c_str(), 0600));
    const std::string empty = directory / "empty";
    std::ofstream (empty, std::ios::binary).flush();
    const std::string small = directory / "small";
    std::ofstream (small, std::ios::binary) << std::string (100, 'x');
    const std::string folder = directory / "folder";
    ASSERT_EQ (0, mkdir (folder.c_str(), 0700));
    const std::string home = directory / "home";
    ASSERT_EQ (0, mkdir (home.c_str(), 0700));
    ASSERT_EQ (0, mkdir ((home + "/.Varnholde").c_str(), 0700));
    // A settings file whose elements are never closed, used by the damaged-settings case through
    // HOME.
    std::ofstream (home + "/.Varnholde/Configuration.xml") << "<Varnholde>\n<configuration>\n<config key=\"MountDirectory\">x\n";

    // The shared ending of the message for paths that are neither a file nor a disk device.
    const std::string notAVolume = "\" is neither a file nor a disk device, so it cannot be a Varnholde volume.\n";
    const struct
    {
        const char* Name;
        std::vector<std::string> Arguments;
        std::string ErrorOutput;
    } cases[] = {
        { "FIFO", { fifo }, "Error: \"" + fifo + notAVolume },
        { "character device", { "/dev/null" }, "Error: \"/dev/null" + notAVolume },
        { "directory", { folder }, "Error: \"" + folder + notAVolume },
        { "empty file", { empty }, "Error: \"" + empty + "\" is too small to be a Varnholde volume: it holds 0 bytes.\n" },
        { "100-byte file", { small }, "Error: \"" + small + "\" is too small to be a Varnholde volume: it holds 100 bytes.\n" },
        { "password change of a FIFO", { "--new-password=other", "--new-keyfiles=", "-C", fifo }, "Error: \"" + fifo + notAVolume },
        { "header backup of a small file", { "--backup-headers", small, directory / "headers" },
            "Error: \"" + small + "\" is too small to be a Varnholde volume: it holds 100 bytes.\n" },
        { "argument invalid in the locale", { "-p", "\xff\xfe", small },
            "Error: The command line holds text that is not valid in the current locale (C.UTF-8). "
            "Check the arguments, or set LANG or LC_ALL to the locale they are written in.\n" },
        { "damaged settings file", { "--load-preferences", "-l" },
            "Error: The settings file \"" + home + "/.Varnholde/Configuration.xml\" is damaged and cannot be read. Correct or remove it.\n" },
        { "missing volume", { "--mount" }, "Error: A required argument is missing:\nVOLUME_PATH\n" },
        { "slot out of range", { "--slot=0", small }, "Error: --slot does not accept \"0\"; it accepts a number from 1 to 64.\n" },
        { "negative slot that wraps round to 1", { "--slot=-18446744073709551615", small },
            "Error: --slot does not accept \"-18446744073709551615\"; it accepts a number from 1 to 64.\n" },
    };
    for (const auto& c : cases)
    {
        // Password, empty keyfile and hidden-volume choice are all given and questions are off, so
        // any failure must come from the case's own arguments.
        std::vector<std::string> arguments { "--non-interactive", "-p", "secret", "-k", "", "--protect-hidden=no" };
        arguments.insert (arguments.end(), c.Arguments.begin(), c.Arguments.end());
        // LC_ALL is fixed to C.UTF-8 so the locale case names that locale, and HOME selects the
        // damaged settings file.
        const ConsoleRun run = RunConsoleProgram (arguments, "", { { "HOME", home }, { "LC_ALL", "C.UTF-8" } });
        EXPECT_EQ (1, run.ExitStatus) << c.Name;
        EXPECT_EQ ("", run.Output) << c.Name;
        EXPECT_EQ (c.ErrorOutput, run.ErrorOutput) << c.Name;
    }
}

// A settings file that cannot be read is named, so that the user corrects
// or removes that one and not another.
TEST (ConsoleProgramTest, DamagedSettingsFileIsNamedAsItIs)
{
    // A well-formed configuration, so that only the damaged file named in the case can cause the
    // error.
    const std::string configuration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Varnholde>\n\t<configuration>\n"
        "\t\t<config key=\"UseKeyfiles\">1</config>\n\t</configuration>\n</Varnholde>\n";
    const struct
    {
        const char* DamagedFile;
        std::vector<std::string> Arguments;
    } cases[] = {
        { "Configuration.xml", { "--load-preferences", "--test" } },
        { "Default Keyfiles.xml", { "--load-preferences", "--test" } },
        { "Favorite Volumes.xml", { "-p", "secret", "-k", "", "--auto-mount=favorites" } },
    };
    for (const auto& c : cases)
    {
        // A fresh home for each case, so damaged files from one case never reach the next.
        TemporaryDirectory home;
        const std::string settings = home / ".Varnholde";
        ASSERT_EQ (0, mkdir (settings.c_str(), 0700));
        std::ofstream (settings + "/Configuration.xml") << configuration;
        // trunc replaces the valid configuration written just above when the case damages
        // Configuration.xml itself; the text leaves its elements unclosed.
        std::ofstream (settings + "/" + c.DamagedFile, std::ios::trunc) << "<Varnholde>\n<keyfile>/k\n<volume>/v\n<config key=\"SaveHistory\">1\n";

        std::vector<std::string> arguments { "--non-interactive" };
        arguments.insert (arguments.end(), c.Arguments.begin(), c.Arguments.end());
        const ConsoleRun run = RunConsoleProgram (arguments, "", { { "HOME", home.GetPath() }, { "LC_ALL", "C.UTF-8" } });
        EXPECT_EQ (1, run.ExitStatus) << c.DamagedFile;
        EXPECT_EQ ("", run.Output) << c.DamagedFile;
        EXPECT_EQ ("Error: The settings file \"" + settings + "/" + c.DamagedFile + "\" is damaged and cannot be read. Correct or remove it.\n",
            run.ErrorOutput) << c.DamagedFile;
    }
}

// Written to a file, the progress of a creation is a few whole lines: the
// start without values not known yet, one per tenth at most, the end.
TEST (ConsoleProgramTest, ProgressInALogIsAFewWholeLines)
{
    TemporaryDirectory directory;
    const std::string randomSource = directory / "random";
    // The random data comes from this file, so the creation runs without a terminal.
    std::ofstream (randomSource, std::ios::binary) << std::string (320, 'r');

    // 33554432 bytes is 32 MiB, with no filesystem, so the progress covers only the volume data.
    const ConsoleRun run = RunConsoleProgram ({ "--non-interactive", "--random-source=" + randomSource, "-p", "a long enough password",
        "-k", "", "--encryption=GOST 28147-89", "--hash=Whirlpool", "--filesystem=none", "--size=33554432", "--create=" + (directory / "v.vrn") });
    ASSERT_EQ (0, run.ExitStatus) << run.ErrorOutput;
    // No carriage return means no line was redrawn in place, as it would be at a terminal.
    EXPECT_EQ (std::string::npos, run.Output.find ('\r'));

    std::vector<std::string> progressLines;
    std::istringstream lines (run.Output);
    for (std::string line; std::getline (lines, line);)
    {
        // rfind from position 0 returns 0 only when the line starts with the prefix.
        if (line.rfind ("Done:", 0) == 0)
            progressLines.push_back (line);
    }
    // At least the start and the end line; at most 11 is 0% plus one line for each of the ten
    // tenths up to 100%.
    ASSERT_GE (progressLines.size(), 2u) << run.Output;
    EXPECT_LE (progressLines.size(), 11u) << run.Output;
    // The first line holds only the percentage, since no speed is known yet.
    EXPECT_EQ ("Done:   0.000%", progressLines.front());
    EXPECT_EQ (0u, progressLines.back().find ("Done: 100.000%  Speed: ")) << progressLines.back();
    for (const std::string& line : progressLines)
    {
        // A speed label followed by padding and no number would be a value printed before it was
        // known.
        EXPECT_EQ (std::string::npos, line.find ("Speed:          ")) << "an empty value: " << line;
    }
}
