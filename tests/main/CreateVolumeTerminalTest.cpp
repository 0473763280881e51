// The create dialogue as a person at a terminal meets it: every value
// typed, the password and the random characters unseen, the progress line
// overwritten in place, and the terminal's echo back on at the end.

#include "tests/core/creator/CreatedVolume.h"
#include "tests/main/CreateVolumeFixture.h"
#include "tests/support/TerminalSession.h"

namespace Varnholde
{
    TEST_F (CreateVolumeTest, TypedDialogueAtATerminal)
    {
        const std::string path = Volumes / "volume.img";
        const std::string secret = "typed secret";
        // The length matches the 320 characters the prompt asks for; it is sent in two parts so
        // the remaining count can be checked.
        const std::string randomLine (320, 'z');
        TerminalSession terminal;

        terminal.Start ({ ProgramPath(), "-t", "-c" });
        // WaitForScreen matches a regular expression, so brackets, parentheses and dots in the
        // prompts are escaped.
        ASSERT_TRUE (terminal.WaitForScreen ("Select \\[1\\]: ")) << terminal.Screen();
        terminal.SendLine ("1");
        ASSERT_TRUE (terminal.WaitForScreen ("Enter volume path: ")) << terminal.Screen();
        terminal.SendLine (path);
        ASSERT_TRUE (terminal.WaitForScreen ("Enter volume size \\(sizeK/size\\[M\\]/sizeG\\): ")) << terminal.Screen();
        terminal.SendLine ("400K");
        // Each menu is recognised by its last entry followed by the select prompt, whose bracketed
        // value is the default.
        ASSERT_TRUE (terminal.WaitForScreen ("Gost Grasshopper\nSelect \\[1\\]: ")) << terminal.Screen();
        terminal.SendLine ("1");
        ASSERT_TRUE (terminal.WaitForScreen ("Whirlpool\nSelect \\[1\\]: ")) << terminal.Screen();
        terminal.SendLine ("1");
        // Here the default is 2, so typing 1 is a real choice rather than an acceptance of the
        // default.
        ASSERT_TRUE (terminal.WaitForScreen ("Linux Ext4\nSelect \\[2\\]: ")) << terminal.Screen();
        terminal.SendLine ("1");
        ASSERT_TRUE (terminal.WaitForScreen ("Enter password: ")) << terminal.Screen();
        terminal.SendLine (secret);
        ASSERT_TRUE (terminal.WaitForScreen ("Re-enter password: ")) << terminal.Screen();
        terminal.SendLine (secret);
        ASSERT_TRUE (terminal.WaitForScreen ("Enter keyfile path \\[none\\]: ")) << terminal.Screen();
        terminal.SendLine ("");
        ASSERT_TRUE (terminal.WaitForScreen ("Please type at least 320 randomly chosen characters and then press Enter:\n")) << terminal.Screen();
        terminal.SendLine (randomLine.substr (0, 20));
        // 320 required minus the 20 characters sent gives 300 remaining.
        ASSERT_TRUE (terminal.WaitForScreen ("Characters remaining: 300\n")) << terminal.Screen();
        // The remaining 300 characters bring the total to exactly 320.
        terminal.SendLine (randomLine.substr (20));

        EXPECT_EQ (0, terminal.WaitForExit());
        // Captured after exit, so the screen holds the whole dialogue, including the final
        // progress state.
        const std::string screen = terminal.Screen();
        // One line holds every state of the progress: each overwrites the last.
        EXPECT_TRUE (terminal.WaitForScreen ("\nDone: 100\\.000%  Speed: [^\n]+  Left: [^\n]*\n\n"
            "The Varnholde volume has been successfully created\\.\n")) << screen;
        EXPECT_EQ (std::string::npos, screen.find (secret)) << screen;
        // A run of z characters on screen would mean the random input was echoed.
        EXPECT_EQ (std::string::npos, screen.find ("zzzz")) << screen;
        EXPECT_TRUE (terminal.IsEchoOn());

        // The typed size "400K" must give a file of exactly 400 KiB.
        EXPECT_EQ (400 * KiB, FileLength (path));
        // The volume must open with the typed password and be a normal volume, not a hidden one.
        EXPECT_EQ (VolumeType::Normal, OpenCreatedVolume (path, secret)->GetType());
    }
}
