// The security-token keyfile commands of the built program on SoftHSM2
// tokens of the test's own: import, list, export and delete as a user types
// the answers, and an export that would replace an existing file.

#include <regex.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/main/ConsoleRun.h"
#include "tests/support/DescendantProcesses.h"
#include "tests/support/ProcessMemory.h"
#include "tests/support/SoftHsmFixture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TerminalSession.h"

namespace Varnholde
{
    namespace
    {
        // Two different PINs, so a PIN typed for the wrong card fails its login.
        const std::string PinA = "pin of card a";
        const std::string PinB = "pin of card b";
        // The length 13 keeps the embedded NUL and the three bytes after it, which the
        // char-pointer constructor alone would cut off at the NUL. The content tests that bytes
        // pass through unchanged.
        const std::string KeyfileContent = std::string ("token key\0\x01\xfe\xff", 13);

        // Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
        std::string ReadFile (const std::string& path)
        {
            std::ifstream file (path, std::ios::binary);
            return std::string ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
        }

        void WriteFile (const std::string& path, const std::string& content)
        {
            // Binary, so the bytes are written unchanged; the temporary stream is closed at the
            // end of the statement.
            std::ofstream (path, std::ios::binary) << content;
        }

        int CountOf (const std::string& text, const std::string& part)
        {
            int count = 0;
            // Counts matches that do not overlap, because each search resumes after the end of the
            // previous match: "aaa" holds "aa" once.
            for (size_t at = text.find (part); at != std::string::npos; at = text.find (part, at + part.size()))
                ++count;
            return count;
        }

        // The number the import menu shows before the token of this label.
        std::string MenuNumberOf (const std::string& output, const std::string& label)
        {
            regex_t expression;
            // Matches a menu line such as "[2] Slot 123456  Card B" followed by a newline and
            // captures "2". The label goes into the pattern as it stands, and the slot number and
            // label are separated by two spaces.
            const std::string pattern = "\\[([0-9]+)\\] Slot [0-9]+  " + label + "\n";
            // A pattern that does not compile gives the same empty result as a label that is not
            // found, and callers treat both as failure.
            if (regcomp (&expression, pattern.c_str(), REG_EXTENDED) != 0)
                return std::string();
            regmatch_t match[2];
            const bool found = regexec (&expression, output.c_str(), 2, match, 0) == 0;
            regfree (&expression);
            // match[1] is the first capture group, the menu number without its brackets.
            return found ? output.substr (match[1].rm_so, match[1].rm_eo - match[1].rm_so) : std::string();
        }

        // Each test gets its own temporary directory, two fresh tokens and a keyfile written to
        // disk.
        class TokenKeyfileCommandTest : public ::testing::Test
        {
        protected:
            TokenKeyfileCommandTest ()
                : SlotA (Tokens.InitializeToken ("Card A", PinA)), SlotB (Tokens.InitializeToken ("Card B", PinB)),
                  KeyfilePath (Files / "a.bin")
            {
                // The keyfile exists before any test body runs.
                WriteFile (KeyfilePath, KeyfileContent);
            }

            // The command with the token library loaded.
            static ConsoleRun Run (std::vector<std::string> arguments, const std::string& input)
            {
                // The token library option goes before the command's own options.
                arguments.insert (arguments.begin(), "--token-lib=" + std::string (SoftHsmFixture::ModulePath));
                return RunConsoleProgram (arguments, input);
            }

            // The path under which a file of this name on Card B is listed and exported.
            std::string TokenPathB (const std::string& name) const { return "token://slot/" + std::to_string (SlotB) + "/file/" + name; }

            // Imports the keyfile onto Card B, picked by its place in the menu.
            void ImportOntoCardB ()
            {
                // The empty input ends the command at its first prompt, so this run only reads the
                // menu. The menu position of Card B is not assumed.
                const ConsoleRun menu = Run ({ "--import-token-keyfiles" }, "");
                const std::string number = MenuNumberOf (menu.Output, "Card B");
                ASSERT_FALSE (number.empty()) << menu.Output;

                // Input lines: the menu number, the keyfile's path, an empty line that ends the
                // list of files, then Card B's PIN.
                const ConsoleRun import = Run ({ "--import-token-keyfiles" }, number + "\n" + KeyfilePath + "\n\n" + PinB + "\n");
                // A failed import stops the helper here, before its output is checked.
                ASSERT_EQ (0, import.ExitStatus) << import.Output << import.ErrorOutput;
                EXPECT_EQ ("", import.ErrorOutput);
                EXPECT_NE (std::string::npos, import.Output.find ("The keyfile \"" + KeyfilePath + "\" has been imported as \"" + TokenPathB ("a.bin")
                    + "\".\n")) << import.Output;
            }

            // Files and Tokens are declared before the slots and the path, so they are constructed
            // first. SlotA, SlotB and KeyfilePath use them in the initializer list and depend on
            // this order.
            TemporaryDirectory Files;
            SoftHsmFixture Tokens;
            const unsigned long SlotA;
            const unsigned long SlotB;
            const std::string KeyfilePath;
        };
    }

    TEST_F (TokenKeyfileCommandTest, ImportMenuNumbersTheTokensAndStoresOnTheOneChosen)
    {
        const ConsoleRun menu = Run ({ "--import-token-keyfiles" }, "");
        // The input ends at the selection prompt, so the command ends with status 1.
        EXPECT_EQ (1, menu.ExitStatus);
        EXPECT_NE (std::string::npos, menu.Output.find ("] Slot " + std::to_string (SlotA) + "  Card A\n")) << menu.Output;
        // The prompt offers 1 as the default selection.
        EXPECT_NE (std::string::npos, menu.Output.find ("Select [1]: ")) << menu.Output;
        EXPECT_NE ("", MenuNumberOf (menu.Output, "Card A"));

        ImportOntoCardB();

        // The listing asks for one PIN per token, Card A's first.
        const ConsoleRun list = Run ({ "--list-token-keyfiles" }, PinA + "\n" + PinB + "\n");
        EXPECT_EQ (0, list.ExitStatus) << list.ErrorOutput;
        EXPECT_NE (std::string::npos, list.Output.find (TokenPathB ("a.bin") + "\n")) << list.Output;
        // Nothing was stored on Card A, the token that was not chosen.
        EXPECT_EQ (std::string::npos, list.Output.find ("token://slot/" + std::to_string (SlotA) + "/")) << list.Output;

        // A number past the end of the menu is asked again, not taken for a slot id.
        const ConsoleRun again = Run ({ "--import-token-keyfiles" }, std::to_string (SlotB) + "\n");
        EXPECT_EQ (1, again.ExitStatus);
        // One prompt at the start and a second after the refused number, then the input ends.
        EXPECT_EQ (2, CountOf (again.Output, "Select [1]: ")) << again.Output;

        // Reuses the menu numbers from the first run for the same two tokens. A second file of the
        // same name on the card is refused.
        const ConsoleRun duplicate = Run ({ "--import-token-keyfiles" }, MenuNumberOf (menu.Output, "Card B") + "\n" + KeyfilePath + "\n\n" + PinB + "\n");
        EXPECT_EQ (1, duplicate.ExitStatus);
        EXPECT_EQ ("Error: A security token keyfile with the same name already exists.\n", duplicate.ErrorOutput);
    }

    // Only a file's content goes onto a token: a directory, which stands for
    // its files where keyfiles are applied, is refused before anything is
    // stored, also behind a file typed first.
    TEST_F (TokenKeyfileCommandTest, ImportRefusesADirectory)
    {
        const std::string directory = Files / "keys";
        ASSERT_EQ (0, mkdir (directory.c_str(), 0700));
        WriteFile (directory + "/inside", KeyfileContent);

        const ConsoleRun menu = Run ({ "--import-token-keyfiles" }, "");
        const std::string number = MenuNumberOf (menu.Output, "Card B");
        ASSERT_FALSE (number.empty()) << menu.Output;

        // First the directory alone, then a valid file typed before the directory. Both must be
        // refused before anything is stored.
        for (const std::string& typed : { directory + "\n", KeyfilePath + "\n" + directory + "\n" })
        {
            // The extra newline after the typed paths is the empty line that ends the list.
            const ConsoleRun import = Run ({ "--import-token-keyfiles" }, number + "\n" + typed + "\n" + PinB + "\n");
            EXPECT_EQ (1, import.ExitStatus) << typed;
            EXPECT_EQ ("Error: \"" + directory + "\" is not a file: only the content of a file can be imported onto a security token.\n",
                import.ErrorOutput) << typed;
            EXPECT_EQ (std::string::npos, import.Output.find ("has been imported")) << import.Output;

            const ConsoleRun list = Run ({ "--list-token-keyfiles" }, PinA + "\n" + PinB + "\n");
            EXPECT_EQ (0, list.ExitStatus) << list.ErrorOutput;
            // No token path at all in the listing, so not even the valid file typed first was
            // stored.
            EXPECT_EQ (std::string::npos, list.Output.find ("token://")) << list.Output;
        }
    }

    TEST_F (TokenKeyfileCommandTest, ExportWritesANewPrivateFileAndAsksBeforeReplacingOne)
    {
        ImportOntoCardB();
        const std::string exported = Files / "exported.key";

        // Input lines: the token path, Card B's PIN and the destination file.
        const ConsoleRun created = Run ({ "--export-token-keyfile" }, TokenPathB ("a.bin") + "\n" + PinB + "\n" + exported + "\n");
        EXPECT_EQ (0, created.ExitStatus) << created.ErrorOutput;
        EXPECT_NE (std::string::npos, created.Output.find ("The keyfile \"" + TokenPathB ("a.bin") + "\" has been exported to \"" + exported + "\".\n"))
            << created.Output;
        EXPECT_EQ (KeyfileContent, ReadFile (exported));
        struct stat status {};
        ASSERT_EQ (0, stat (exported.c_str(), &status));
        // The mask 07777 also keeps the setuid, setgid and sticky bits, so only read and write for
        // the owner passes.
        EXPECT_EQ (0600u, status.st_mode & 07777);

        const std::string existing = Files / "existing.key";
        WriteFile (existing, "the keyfile of another volume");

        // The answer "n" keeps the existing file; the command ends with status 1 and no error
        // text.
        const ConsoleRun refused = Run ({ "--export-token-keyfile" }, TokenPathB ("a.bin") + "\n" + PinB + "\n" + existing + "\nn\n");
        EXPECT_EQ (1, refused.ExitStatus);
        EXPECT_NE (std::string::npos, refused.Output.find ("The file \"" + existing + "\" already exists. Overwrite it? (y=Yes/n=No) [No]: "))
            << refused.Output;
        EXPECT_EQ ("", refused.ErrorOutput);
        EXPECT_EQ ("the keyfile of another volume", ReadFile (existing));

        // The same steps answered "y" replace the existing content with the keyfile.
        const ConsoleRun replaced = Run ({ "--export-token-keyfile" }, TokenPathB ("a.bin") + "\n" + PinB + "\n" + existing + "\ny\n");
        EXPECT_EQ (0, replaced.ExitStatus) << replaced.ErrorOutput;
        EXPECT_EQ (KeyfileContent, ReadFile (existing));
    }

    // No PIN given (the input ends at its prompt): the command ends as
    // cancelled, without telling that the keyfile is missing.
    TEST_F (TokenKeyfileCommandTest, ExportWithoutThePinIsCancelled)
    {
        ImportOntoCardB();
        const std::string exported = Files / "exported.key";

        // Only the token path is given, so the input ends at the PIN prompt.
        const ConsoleRun cancelled = Run ({ "--export-token-keyfile" }, TokenPathB ("a.bin") + "\n");
        EXPECT_EQ (1, cancelled.ExitStatus);
        EXPECT_NE (std::string::npos, cancelled.Output.find ("Enter password/PIN for token 'Card B': ")) << cancelled.Output;
        EXPECT_EQ ("", cancelled.ErrorOutput);
        // The command stops before it asks for a destination file.
        EXPECT_EQ (std::string::npos, cancelled.Output.find ("Enter filename: ")) << cancelled.Output;
    }

    TEST_F (TokenKeyfileCommandTest, DeleteRemovesTheKeyfilesTyped)
    {
        ImportOntoCardB();

        // An empty first line ends the list with no path typed, so nothing is deleted, with status
        // 1 and no error.
        const ConsoleRun nothing = Run ({ "--delete-token-keyfiles" }, "\n");
        EXPECT_EQ (1, nothing.ExitStatus);
        EXPECT_EQ ("", nothing.ErrorOutput);

        // Asked first, No unless answered; a script deletes only with --force.
        const std::string question = "Delete \"" + TokenPathB ("a.bin") + "\" from the security token? A deleted keyfile cannot be recovered,"
            " and volumes that need it do not open without a copy of it. (y=Yes/n=No) [No]: ";
        // Each refusal has a name for failure messages, the options, the typed input and a text
        // that must appear. Every refusal must leave the keyfile listed.
        const struct
        {
            const char* Name;
            std::vector<std::string> Arguments;
            std::string Input;
            std::string Told;
        } refusals[] = {
            { "no answer", { "--delete-token-keyfiles" }, TokenPathB ("a.bin") + "\n\n\n", question },
            { "answered no", { "--delete-token-keyfiles" }, TokenPathB ("a.bin") + "\n\nn\n", question },
            { "script without --force", { "--non-interactive", "--delete-token-keyfiles" }, TokenPathB ("a.bin") + "\n\n",
                "Error: \"" + TokenPathB ("a.bin") + "\" not deleted: a script deletes security token keyfiles only with --force, as a deleted"
                " keyfile cannot be recovered.\n" },
        };
        for (const auto& refusal : refusals)
        {
            const ConsoleRun kept = Run (refusal.Arguments, refusal.Input);
            EXPECT_EQ (1, kept.ExitStatus) << refusal.Name;
            // The question appears on standard output and the script's refusal on the error
            // output, so both are searched together.
            EXPECT_NE (std::string::npos, (kept.Output + kept.ErrorOutput).find (refusal.Told)) << refusal.Name << ": " << kept.Output << kept.ErrorOutput;
            const ConsoleRun list = Run ({ "--list-token-keyfiles" }, PinA + "\n" + PinB + "\n");
            EXPECT_NE (std::string::npos, list.Output.find (TokenPathB ("a.bin"))) << refusal.Name << ": " << list.Output;
        }

        // The path, the empty line ending the list, "y" to the question, then the PIN: the PIN is
        // asked after the confirmation.
        const ConsoleRun deleted = Run ({ "--delete-token-keyfiles" }, TokenPathB ("a.bin") + "\n\ny\n" + PinB + "\n");
        EXPECT_EQ (0, deleted.ExitStatus) << deleted.ErrorOutput;
        EXPECT_NE (std::string::npos, deleted.Output.find ("The keyfile \"" + TokenPathB ("a.bin") + "\" has been deleted from the security token.\n"))
            << deleted.Output;

        const ConsoleRun list = Run ({ "--list-token-keyfiles" }, PinA + "\n" + PinB + "\n");
        EXPECT_EQ (0, list.ExitStatus) << list.ErrorOutput;
        EXPECT_EQ (std::string::npos, list.Output.find ("token://")) << list.Output;

        const ConsoleRun missing = Run ({ "--delete-token-keyfiles" }, TokenPathB ("a.bin") + "\n\ny\n" + PinB + "\n");
        // Deleting the same path again fails with status 1 because it is no longer on the token.
        EXPECT_EQ (1, missing.ExitStatus);
    }

    // A person at a terminal: the PIN is not shown, and the export asks
    // before it replaces a file.
    TEST_F (TokenKeyfileCommandTest, ExportAtATerminal)
    {
        ImportOntoCardB();
        const std::string existing = Files / "existing.key";
        WriteFile (existing, "old");

        // A real terminal, so prompts and echo behave as they do for a person. The expected screen
        // texts are patterns, hence the escaped "?", brackets and parentheses.
        TerminalSession terminal;
        terminal.Start ({ ConsoleProgramPath(), "--token-lib=" + std::string (SoftHsmFixture::ModulePath), "--export-token-keyfile" });
        ASSERT_TRUE (terminal.WaitForScreen ("Enter security token keyfile path: "));
        terminal.SendLine (TokenPathB ("a.bin"));
        ASSERT_TRUE (terminal.WaitForScreen ("Enter password/PIN for token 'Card B': "));
        terminal.SendLine (PinB);
        ASSERT_TRUE (terminal.WaitForScreen ("Enter filename: "));
        terminal.SendLine (existing);
        ASSERT_TRUE (terminal.WaitForScreen ("already exists. Overwrite it\\? \\(y=Yes/n=No\\) \\[No\\]: "));
        terminal.SendLine ("y");
        EXPECT_EQ (0, terminal.WaitForExit());
        // The typed PIN never appeared on the screen.
        EXPECT_EQ (std::string::npos, terminal.Screen().find (PinB));
        // Echo is back on after the program ends.
        EXPECT_TRUE (terminal.IsEchoOn());
        EXPECT_EQ (KeyfileContent, ReadFile (existing));
    }

    // A PIN typed at a terminal lives only as long as the login needs it:
    // while the export waits for its file name, the token logged in, none of
    // the program's processes holds it. Looked for past its first eight
    // characters: a block given back to the allocator loses its first
    // sixteen bytes to the allocator's own records.
    TEST_F (TokenKeyfileCommandTest, ATypedPinLeavesNoCopyOnceTheTokenHasIt)
    {
        const std::string pin = "Jd3-probe-Pn7-token-pin-c4";
        // probed holds the PIN from its ninth character on, "obe-Pn7-token-pin-c4".
        const std::string probed = pin.substr (8);
        DescendantProcesses descendants;
        // A third token used only by this test, so its PIN appears nowhere else.
        Tokens.InitializeToken ("Card P", pin);

        const ConsoleRun menu = Run ({ "--import-token-keyfiles" }, "");
        const std::string number = MenuNumberOf (menu.Output, "Card P");
        ASSERT_FALSE (number.empty()) << menu.Output;
        const ConsoleRun import = Run ({ "--import-token-keyfiles" }, number + "\n" + KeyfilePath + "\n\n" + pin + "\n");
        ASSERT_EQ (0, import.ExitStatus) << import.Output << import.ErrorOutput;
        // The slot is looked up by its label, as this card was added after the fixture's two.
        const std::string imported = "token://slot/" + std::to_string (Tokens.FindSlot ("Card P")) + "/file/a.bin";

        TerminalSession terminal;
        terminal.Start ({ ConsoleProgramPath(), "--token-lib=" + std::string (SoftHsmFixture::ModulePath), "--export-token-keyfile" });
        ASSERT_TRUE (terminal.WaitForScreen ("Enter security token keyfile path: "));
        terminal.SendLine (imported);
        ASSERT_TRUE (terminal.WaitForScreen ("Enter password/PIN for token 'Card P': "));
        terminal.SendLine (pin);
        // The filename prompt appears after the token login, while the program still runs, so its
        // memory can be searched now.
        ASSERT_TRUE (terminal.WaitForScreen ("Enter filename: ")) << terminal.Screen();

        const std::set<pid_t> processes = DescendantProcesses::Running (ConsoleProgramPath());
        // At least one process of the program must be found, or the search below would prove
        // nothing.
        EXPECT_FALSE (processes.empty());
        for (pid_t process : processes)
        {
            // The probe is searched as narrow bytes, as UTF-16 and as UTF-32, the forms a wide or
            // narrow string of the PIN can take in memory.
            EXPECT_EQ (0u, ProcessMemory::Count (process, probed)) << "process " << process;
            EXPECT_EQ (0u, ProcessMemory::Count (process, ProcessMemory::Utf16 (probed))) << "process " << process;
            EXPECT_EQ (0u, ProcessMemory::Count (process, ProcessMemory::Utf32 (probed))) << "process " << process;
        }

        // Ctrl-C ends the waiting program, which is expected to end with status 1.
        terminal.SendKeys ("C-c");
        EXPECT_EQ (1, terminal.WaitForExit()) << terminal.Screen();
    }
}
