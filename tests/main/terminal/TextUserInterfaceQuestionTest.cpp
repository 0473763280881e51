// The console's questions read from a script: each runs in a child process
// of its own whose standard input is the given text and whose output goes
// to files, so the console's wide streams never touch the test's own.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "main/texts/LanguageStrings.h"
#include "main/terminal/TextUserInterface.h"
#include "platform/StringConverter.h"
#include "tests/support/ChildWait.h"
#include "tests/support/TemporaryDirectory.h"

using namespace Varnholde;

namespace
{
    // What one run of a question leaves behind: the text the question returned, and the bytes the
    // child wrote to its standard output and standard error, read back from files after the child
    // has ended.
    struct Answer
    {
        std::string Result;         // what the question returned, or "exception " and the class
        std::string Output;
        std::string ErrorOutput;
    };

    // Reads in binary mode through stream iterators, so every byte comes back unchanged, line ends
    // included. A file that was never written, such as the result of a child that ended early,
    // reads as empty.
    std::string ReadWholeFile (const std::string& path)
    {
        std::ifstream file (path, std::ios::binary);
        return std::string (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>());
    }

    // Counts matches that do not overlap, because each search resumes just past the previous
    // match. For example, "aa" is counted twice in "aaaa", not three times.
    size_t Count (const std::string& text, const std::string& part)
    {
        size_t count = 0;
        for (size_t at = text.find (part); at != std::string::npos; at = text.find (part, at + part.size()))
            ++count;
        return count;
    }

    // Takes the password's stored bytes as they are, with Size giving the length, so an empty
    // password gives an empty string.
    std::string PasswordText (const SharedPtr<VolumePassword>& password)
    {
        return std::string (reinterpret_cast<const char*> (password->GetData()), password->Size());
    }

    // The message table is loaded once for the suite, before any child is forked, so each child
    // inherits the loaded table and the parent compares against the same texts.
    class TextUserInterfaceQuestionTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite () { Messages.Load(); }

        // Narrows a table text to the single-byte form that the captured files are compared in, so
        // expectations are built from the table rather than written out twice.
        static std::string Text (const char* key) { return StringConverter::ToSingle (Messages[key].ToStdWstring()); }

        // Writes the script to a file and forks. The child points descriptors 0, 1 and 2 at the
        // input, output and error files before creating the interface, so the interface reads only
        // the script and writes only to files. The parent waits with a limit of 20000, then reads
        // all three files.
        Answer Ask (const std::string& input, std::function<std::string (TextUserInterface&)> question)
        {
            TemporaryDirectory directory;
            const std::string inputFile = directory / "input", outputFile = directory / "output";
            const std::string errorFile = directory / "error", resultFile = directory / "result";
            std::ofstream (inputFile, std::ios::binary) << input;

            const pid_t child = fork();
            if (child == 0)
            {
                const int in = open (inputFile.c_str(), O_RDONLY);
                const int out = open (outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                const int err = open (errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                // Any failed open or dup2 ends the child with status 2 before the question runs,
                // so no result file is written and the parent sees an empty Result.
                if (in == -1 || out == -1 || err == -1 || dup2 (in, 0) == -1 || dup2 (out, 1) == -1 || dup2 (err, 2) == -1)
                    _exit (2);

                std::string result;
                {
                    TextUserInterface userInterface;
                    try
                    {
                        result = question (userInterface);
                    }
                    catch (const std::exception& e)
                    {
                        // An exception becomes text naming its class, which is the form the cases
                        // expect, such as "exception Varnholde::EndOfInput".
                        result = "exception " + StringConverter::GetTypeName (typeid (e));
                    }
                }
                // _exit skips stream flushing, so the wide streams are flushed by hand first;
                // without this, buffered prompts would be missing from the output file.
                std::wcout.flush();
                std::wcerr.flush();
                // The result is written last, so a result file exists only when the question
                // returned or threw.
                std::ofstream (resultFile, std::ios::binary) << result;
                _exit (0);
            }

            // On a timeout the failure is recorded without stopping the test, and the files are
            // still read, so the expectations show what was written.
            if (WaitForChildOrKill (child, 20000) == -1)
                ADD_FAILURE() << "the question did not end";

            return Answer { ReadWholeFile (resultFile), ReadWholeFile (outputFile), ReadWholeFile (errorFile) };
        }
    };
}

// An empty line takes the default, and y, yes, n and no are accepted in any letter case. Anything
// else asks again, even with a surrounding space: in " y\nja\nyes \ny\n" three lines are refused,
// so there are four prompts. In "ja\n" the end of input after the second prompt throws EndOfInput.
TEST_F (TextUserInterfaceQuestionTest, YesNoAcceptsOnlyTheLatinAnswers)
{
    const struct
    {
        std::string Input;
        bool DefaultYes;
        const char* Result;
        size_t Prompts;
    } cases[] =
    {
        { "\n", true, "yes", 1 }, { "Y\n", false, "yes", 1 }, { "yes\n", false, "yes", 1 }, { "YES\n", false, "yes", 1 },
        { "\n", false, "no", 1 }, { "n\n", true, "no", 1 }, { "No\n", true, "no", 1 }, { "NO\n", true, "no", 1 },
        { " y\nja\nyes \ny\n", false, "yes", 4 },
        { "ja\n", true, "exception Varnholde::EndOfInput", 2 },
    };

    for (const auto& c : cases)
    {
        const Answer answer = Ask (c.Input, [&] (TextUserInterface& ui) { return ui.AskYesNo (L"Go on?", c.DefaultYes) ? "yes" : "no"; });
        EXPECT_EQ (c.Result, answer.Result) << c.Input;
        // The default is shown in brackets in the prompt, so the count uses the prompt form that
        // matches the case's default.
        EXPECT_EQ (c.Prompts, Count (answer.Output, c.DefaultYes ? "Go on? (y=Yes/n=No) [Yes]: " : "Go on? (y=Yes/n=No) [No]: ")) << c.Input;
        EXPECT_EQ ("", answer.ErrorOutput);
    }
}

// A choice the menu does not take is told with the choices it takes.
TEST_F (TextUserInterfaceQuestionTest, SelectionAsksUntilANumberInRange)
{
    // Six lines give six prompts. 0, 4 and -1 lie outside 1 to 3, abc is not a number, and the
    // empty line has no default to take, so only the final 2 is accepted.
    const Answer noDefault = Ask ("0\n4\n-1\nabc\n\n2\n", [] (TextUserInterface& ui) { return std::to_string (ui.AskSelection (3)); });
    EXPECT_EQ ("2", noDefault.Result);
    EXPECT_EQ (6u, Count (noDefault.Output, "Select: "));
    // Standard output holds nothing but the six prompts; every refusal goes to standard error.
    EXPECT_EQ (noDefault.Output.size(), 6 * std::string ("Select: ").size());
    std::string refusals;
    for (const char* answer : { "0", "4", "-1", "abc" })
        refusals += "Error: \"" + std::string (answer) + "\" is not one of the choices: type a number from 1 to 3.\n";
    // The empty line gets its own refusal, which quotes no choice.
    EXPECT_EQ (refusals + "Error: Type a number from 1 to 3.\n", noDefault.ErrorOutput);

    // With a default of 2, the prompt shows it and an empty line returns it.
    const Answer withDefault = Ask ("\n", [] (TextUserInterface& ui) { return std::to_string (ui.AskSelection (3, 2)); });
    EXPECT_EQ ("2", withDefault.Result);
    EXPECT_EQ ("Select [2]: ", withDefault.Output);
}

// A path is taken as typed, "none" too; one that names no keyfile is told
// at once and asked again.
TEST_F (TextUserInterfaceQuestionTest, KeyfilesAreReadOnePerLineUntilAnEmptyOne)
{
    // A name with a space, a regular file literally named none, and a named pipe, which is neither
    // a regular file nor a directory.
    TemporaryDirectory directory;
    std::ofstream (directory / "b c") << "a keyfile";
    std::ofstream (directory / "none") << "another";
    ASSERT_EQ (0, mkfifo ((directory / "fifo").c_str(), 0600));

    const auto keyfiles = [&directory] (TextUserInterface& ui)
    {
        // The child moves into the directory so that the relative names typed in the script
        // resolve there; the parent's working directory is unchanged.
        if (chdir (directory.GetPath().c_str()) != 0)
            return std::string ("no directory");
        const SharedPtr<KeyfileList> list = ui.AskKeyfiles();
        std::string paths = "list";
        // Paths are joined with | exactly as kept, which shows that "b c" keeps its space and
        // "none" is taken as a file.
        for (const SharedPtr<Keyfile>& keyfile : *list)
            paths += "|" + StringConverter::ToSingle (std::wstring (keyfile->GetPath()));
        return paths;
    };

    const Answer none = Ask ("\n", keyfiles);
    EXPECT_EQ ("list", none.Result);
    // The first prompt offers none as the default; once a keyfile has been taken, the default
    // shown becomes finish.
    EXPECT_EQ ("Enter keyfile [none]: ", none.Output);

    const Answer two = Ask ("b c\nnone\n\n", keyfiles);
    EXPECT_EQ ("list|b c|none", two.Result);
    EXPECT_EQ ("Enter keyfile [none]: Enter keyfile [finish]: Enter keyfile [finish]: ", two.Output);

    // missing and fifo are refused on standard error and asked for again, still with the none
    // default, because no keyfile has been taken yet.
    const Answer refused = Ask ("missing\nfifo\nb c\n\n", keyfiles);
    EXPECT_EQ ("list|b c", refused.Result);
    EXPECT_EQ ("Enter keyfile [none]: Enter keyfile [none]: Enter keyfile [none]: Enter keyfile [finish]: ", refused.Output);
    EXPECT_EQ ("Error: No such file or directory:\nmissing\nError: The keyfile \"fifo\" is neither a regular file nor a directory.\n",
        refused.ErrorOutput);
}

// For an existing volume, up to 64 characters are accepted and 65 or more throw PasswordTooLong.
// Text with unsupported characters draws the warning but is still used, and input that ends with
// no line throws EndOfInput.
TEST_F (TextUserInterfaceQuestionTest, PasswordForAnExistingVolume)
{
    const auto password = [] (TextUserInterface& ui) { return PasswordText (ui.AskPassword()); };
    // The text names its kind itself: no second prefix.
    const std::string portableWarning = Text ("UNSUPPORTED_CHARS_IN_PWD_RECOM") + "\n";
    // Guards the case below: the warning text already begins with its own prefix, so the expected
    // error output is that text plus a line end.
    ASSERT_EQ (0u, portableWarning.find ("Warning: Password contains"));
    const struct
    {
        const char* Case;
        std::string Input;
        std::string Result;
        std::string ErrorOutput;
    } cases[] =
    {
        { "empty: accepted at once", "\n", "", "" },
        { "typed", "secret\n", "secret", "" },
        { "64 characters", std::string (64, 'p') + "\n", std::string (64, 'p'), "" },
        { "65 characters", std::string (65, 'p') + "\n", "exception Varnholde::PasswordTooLong", "" },
        { "far too long", std::string (5000, 'p') + "\n", "exception Varnholde::PasswordTooLong", "" },
        { "not portable: warned, used", "p\xc3\xa4ss\n", "p\xe4ss", portableWarning },
        { "end of input", "", "exception Varnholde::EndOfInput", "" },
    };

    for (const auto& c : cases)
    {
        const Answer answer = Ask (c.Input, password);
        EXPECT_EQ (c.Result, answer.Result) << c.Case;
        // Only the prompt at the very start of the output is required; whatever follows it is not
        // compared.
        EXPECT_EQ (0u, answer.Output.find ("Enter password: ")) << c.Case;
        EXPECT_EQ (c.ErrorOutput, answer.ErrorOutput) << c.Case;
    }
}

TEST_F (TextUserInterfaceQuestionTest, NewPasswordIsConfirmedAndChecked)
{
    // The second argument asks for a new password, which is repeated, checked for length and
    // refused if not portable.
    const auto newPassword = [] (TextUserInterface& ui) { return PasswordText (ui.AskPassword (L"New password", true)); };
    // Twelve characters pass without a warning while eleven draw the length warning, so the
    // threshold lies between them.
    const std::string twelve = "abcdefghijkl", eleven = "abcdefghijk";

    // Confirmed at once.
    Answer answer = Ask (twelve + "\n" + twelve + "\n", newPassword);
    EXPECT_EQ (twelve, answer.Result);
    EXPECT_EQ ("New password: \nRe-enter password: \n", answer.Output);

    // A repeat that differs starts over with the first prompt.
    answer = Ask (twelve + "\nabcdefghijkX\n" + twelve + "\n" + twelve + "\n", newPassword);
    EXPECT_EQ (twelve, answer.Result);
    EXPECT_EQ ("New password: \nRe-enter password: \nPasswords do not match.\n\nNew password: \nRe-enter password: \n", answer.Output);

    // A short one needs a yes; a no starts over.
    answer = Ask (eleven + "\nn\n" + eleven + "\ny\n" + eleven + "\n", newPassword);
    // The script answers n to the first warning and y to the second, so the warning appears twice
    // and the repeat prompt appears only once, after the accepted entry.
    EXPECT_EQ (eleven, answer.Result);
    EXPECT_EQ (2u, Count (answer.Output, Text ("PASSWORD_LENGTH_WARNING") + " (y=Yes/n=No) [No]: \n"));
    EXPECT_EQ (1u, Count (answer.Output, "Re-enter password: "));

    // An empty one is repeated like any other.
    answer = Ask ("\nsecret\n\n\n", newPassword);
    EXPECT_EQ ("", answer.Result);
    EXPECT_EQ ("New password: \nRe-enter password: \nPasswords do not match.\n\nNew password: \nRe-enter password: \n", answer.Output);

    // A password that was not repeated, declined as short or refused as
    // unportable is never what an empty entry after it leaves behind.
    for (const std::string& refused : { twelve + "\nabcdefghijkX\n", eleven + "\nn\n", std::string ("p\xc3\xa4sswordp\xc3\xa4ssword\n") })
    {
        // Each refused start is followed by two empty lines, an empty password and its repeat. The
        // result must be empty, so nothing of the refused entry is carried over.
        answer = Ask (refused + "\n\n", newPassword);
        EXPECT_EQ ("", answer.Result) << refused;
    }

    // An unportable one is refused.
    answer = Ask ("p\xc3\xa4sswordp\xc3\xa4ssword\n" + twelve + "\n" + twelve + "\n", newPassword);
    EXPECT_EQ (twelve, answer.Result);
    // The refusal is the table's text on standard error, and it begins with the ASCII requirement
    // shown; the twelve-character pair that follows then succeeds.
    EXPECT_EQ (Text ("UNSUPPORTED_CHARS_IN_PWD") + "\n", answer.ErrorOutput);
    EXPECT_EQ (0u, answer.ErrorOutput.find ("Error: Password must contain only ASCII characters."));
}

TEST_F (TextUserInterfaceQuestionTest, LinesEndAtTheLineEndOrTheEndOfInput)
{
    // A line comes back without its line end but with its spaces and tabs kept. Text with no final
    // line end still counts as a line; only input that ends before any text throws EndOfInput.
    const auto line = [] (TextUserInterface& ui) { return StringConverter::ToSingle (ui.AskString (L"> ")); };

    EXPECT_EQ ("", Ask ("\n", line).Result);
    EXPECT_EQ ("  a b\t", Ask ("  a b\t\nrest\n", line).Result);
    EXPECT_EQ ("last", Ask ("last", line).Result);
    EXPECT_EQ ("exception Varnholde::EndOfInput", Ask ("", line).Result);
}

TEST_F (TextUserInterfaceQuestionTest, ConsoleLeavesStandardInputOpen)
{
    // Creating and destroying an interface must neither close descriptor 0 nor move stdin off it,
    // whether or not it was open to begin with.
    const bool openBefore = fcntl (STDIN_FILENO, F_GETFD) != -1;
    {
        TextUserInterface userInterface;
    }
    EXPECT_EQ (openBefore, fcntl (STDIN_FILENO, F_GETFD) != -1);
    EXPECT_EQ (openBefore, fileno (stdin) == STDIN_FILENO);
}
