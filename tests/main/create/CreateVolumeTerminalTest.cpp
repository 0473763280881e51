// The create dialogue as a person at a terminal meets it: every value
// typed, the password and the random characters unseen, the progress line
// overwritten in place, and the terminal's echo back on at the end. An
// existing file is replaced only when the person agrees; Ctrl+C at any
// moment leaves nothing mounted or running, and says what became of the file.

#include <chrono>
#include <set>
#include <thread>

#include "tests/core/creator/CreatedVolume.h"
#include "tests/main/create/CreateVolumeFixture.h"
#include "tests/support/DescendantProcesses.h"
#include "tests/support/KernelVfat.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/TerminalSession.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    // Ctrl+C at a terminal while a scripted creation runs, and what remains.
    class CreateVolumeInterruptionTest : public CreateVolumeTest
    {
    protected:
        // A Ctrl+C that came after the last step: the creation finished and
        // its volume opens.
        void ExpectFinishedVolume (TerminalSession& terminal, const std::string& path)
        {
            EXPECT_TRUE (terminal.WaitForScreen ("The Varnholde volume has been successfully created\\.")) << terminal.Screen();
            EXPECT_NO_THROW (OpenCreatedVolume (path, Password));
        }

        // Nothing that the run started lives on, and nothing of the test's
        // stays mounted.
        void ExpectNothingLeft (const std::set<pid_t>& processesBefore)
        {
            EXPECT_TRUE (OwnMountedVolumes().empty());
            EXPECT_EQ (processesBefore, DescendantProcesses::List()) << "a process of the creation lives on";
        }

        // Made first, so that whatever the run leaves behind stays a
        // descendant of the test; ended last.
        DescendantProcesses Descendants;
    };

    TEST_F (CreateVolumeInterruptionTest, CtrlCWhileWritingRemovesTheNewFile)
    {
        const std::string path = Volumes / "volume.img";
        Mounts.Track (path);
        TerminalSession terminal;
        const std::set<pid_t> before = DescendantProcesses::List();

        // Large enough that the writing outlasts the way of a Ctrl+C through
        // a busy terminal; should it still finish first, the finished volume
        // must be whole.
        terminal.Start (CreateCommand (path, { "--size=4G", "--filesystem=none" }));
        ASSERT_TRUE (terminal.WaitForScreen ("Done: ")) << terminal.Screen();
        terminal.SendKeys ("C-c");

        const int status = terminal.WaitForExit();
        if (status == 0)
            ExpectFinishedVolume (terminal, path);
        else
        {
            EXPECT_EQ (1, status);
            EXPECT_TRUE (terminal.WaitForScreen ("Error: Volume creation was interrupted\\.\n"
                "Error: The unfinished volume file \"" + path + "\" has been removed\\.\n")) << terminal.Screen();
            EXPECT_FALSE (PathExists (path));
        }
        ExpectNothingLeft (before);
    }

    // Interrupted while the new volume is mounted for its filesystem: the
    // temporary mount and its server go, and the program tells what the
    // replaced file holds, whatever moment the Ctrl+C lands at. As a rule
    // the new headers are taken away again; should the host still be held
    // when that is tried, the file keeps the new volume without a filesystem,
    // which opens with the password; a Ctrl+C after the last step leaves the
    // finished volume.
    TEST_F (CreateVolumeInterruptionTest, CtrlCWhileFormattingLeavesNothingMounted)
    {
        const std::string path = Volumes / "volume.img";
        SeededRandom random (2404);
        WriteWholeFile (path, random.Bytes (64 * KiB));
        Mounts.Track (path);
        TerminalSession terminal;
        const std::set<pid_t> before = DescendantProcesses::List();

        terminal.Start (CreateCommand (path, { "--size=6M", "--force" }));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        VolumeInfoList mounted;
        while ((mounted = OwnMountedVolumes()).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        ASSERT_FALSE (mounted.empty()) << "never mounted for its filesystem\n" << terminal.Screen();
        terminal.SendKeys ("C-c");

        const int status = terminal.WaitForExit();
        const std::string discarded = "was overwritten and is unusable";
        const std::string kept = "holds the new volume without a filesystem, which opens with the password given";
        if (status == 0)
            ExpectFinishedVolume (terminal, path);
        else
        {
            EXPECT_EQ (1, status);
            ASSERT_TRUE (terminal.WaitForScreen ("Error: Volume creation was interrupted\\.\n"
                "Error: \"" + path + "\" (" + discarded + "|" + kept + ")\\.\n")) << terminal.Screen();
            if (terminal.Screen().find (kept) == std::string::npos)
                EXPECT_ANY_THROW (OpenCreatedVolume (path, Password));
            else
                EXPECT_NO_THROW (OpenCreatedVolume (path, Password));
        }
        ExpectNothingLeft (before);
    }

    // An existing file is replaced only on an explicit answer; up to the
    // point where writing begins, neither the answer no nor Ctrl+C at a
    // later question changes it.
    TEST_F (CreateVolumeTest, TypedCreationAsksBeforeReplacingAFile)
    {
        const std::string path = Volumes / "volume.img";
        SeededRandom random (2405);
        const Bytes content = random.Bytes (64 * KiB);
        WriteWholeFile (path, content);
        const std::string question = "\"" + path + "\" already exists\\. Everything it holds will be lost\\. Create the volume over it\\? "
            "\\(y=Yes/n=No\\) \\[No\\]: ";
        {
            TerminalSession terminal;
            terminal.Start ({ ProgramPath(), "-t", "-c", path });
            ASSERT_TRUE (terminal.WaitForScreen ("Select \\[1\\]: ")) << terminal.Screen();
            terminal.SendLine ("");
            ASSERT_TRUE (terminal.WaitForScreen (question)) << terminal.Screen();
            terminal.SendLine ("");
            EXPECT_EQ (1, terminal.WaitForExit());
            EXPECT_TRUE (ReadWholeFile (path) == content);
        }

        TerminalSession terminal;
        terminal.Start ({ ProgramPath(), "-t", "-c", path });
        ASSERT_TRUE (terminal.WaitForScreen ("Select \\[1\\]: ")) << terminal.Screen();
        terminal.SendLine ("");
        ASSERT_TRUE (terminal.WaitForScreen (question)) << terminal.Screen();
        terminal.SendLine ("y");
        ASSERT_TRUE (terminal.WaitForScreen ("Enter volume size \\(sizeK/size\\[M\\]/sizeG/sizeT\\): ")) << terminal.Screen();
        terminal.SendLine ("1T");
        ASSERT_TRUE (terminal.WaitForScreen ("Error: Not enough free space: the volume needs 1024 GB, and ")) << terminal.Screen();
        ASSERT_TRUE (terminal.WaitForScreen ("sizeG/sizeT\\): .*sizeG/sizeT\\): ")) << "asked again\n" << terminal.Screen();
        terminal.SendKeys ("C-c");
        EXPECT_NE (0, terminal.WaitForExit());
        EXPECT_TRUE (ReadWholeFile (path) == content);
    }

    TEST_F (CreateVolumeTest, TypedDialogueAtATerminal)
    {
        const std::string path = Volumes / "volume.img";
        const std::string secret = "typed secret";
        const std::string randomLine (320, 'z');
        TerminalSession terminal;

        terminal.Start ({ ProgramPath(), "-t", "-c" });
        ASSERT_TRUE (terminal.WaitForScreen ("Select \\[1\\]: ")) << terminal.Screen();
        terminal.SendLine ("1");
        ASSERT_TRUE (terminal.WaitForScreen ("Enter volume path: ")) << terminal.Screen();
        terminal.SendLine (path);
        ASSERT_TRUE (terminal.WaitForScreen ("Enter volume size \\(sizeK/size\\[M\\]/sizeG/sizeT\\): ")) << terminal.Screen();
        terminal.SendLine ("400K");
        ASSERT_TRUE (terminal.WaitForScreen ("Gost Grasshopper\nSelect \\[1\\]: ")) << terminal.Screen();
        terminal.SendLine ("1");
        ASSERT_TRUE (terminal.WaitForScreen ("Whirlpool\nSelect \\[1\\]: ")) << terminal.Screen();
        terminal.SendLine ("1");
        // FAT first only where this kernel mounts it.
        ASSERT_TRUE (terminal.WaitForScreen (KernelOffersVfat() ? "Linux Ext4\nSelect \\[2\\]: " : "Linux Ext4\nSelect \\[4\\]: ")) << terminal.Screen();
        terminal.SendLine ("1");
        ASSERT_TRUE (terminal.WaitForScreen ("Enter password: ")) << terminal.Screen();
        terminal.SendLine (secret);
        ASSERT_TRUE (terminal.WaitForScreen ("Re-enter password: ")) << terminal.Screen();
        terminal.SendLine (secret);
        ASSERT_TRUE (terminal.WaitForScreen ("Enter keyfile path \\[none\\]: ")) << terminal.Screen();
        terminal.SendLine ("");
        ASSERT_TRUE (terminal.WaitForScreen ("Please type at least 320 randomly chosen characters and then press Enter:\n")) << terminal.Screen();
        terminal.SendLine (randomLine.substr (0, 20));
        ASSERT_TRUE (terminal.WaitForScreen ("Characters remaining: 300\n")) << terminal.Screen();
        terminal.SendLine (randomLine.substr (20));

        EXPECT_EQ (0, terminal.WaitForExit());
        const std::string screen = terminal.Screen();
        // One line holds every state of the progress: each overwrites the last.
        EXPECT_TRUE (terminal.WaitForScreen ("\nDone: 100\\.000%  Speed: [^\n]+  Left: [^\n]*\n\n"
            "The Varnholde volume has been successfully created\\.\n")) << screen;
        EXPECT_EQ (std::string::npos, screen.find (secret)) << screen;
        EXPECT_EQ (std::string::npos, screen.find ("zzzz")) << screen;
        EXPECT_TRUE (terminal.IsEchoOn());

        EXPECT_EQ (400 * KiB, FileLength (path));
        EXPECT_EQ (VolumeType::Normal, OpenCreatedVolume (path, secret)->GetType());
    }

    // Mistakes are told as soon as they are typed, and the same question
    // comes again: a volume in a directory that does not exist, a keyfile
    // that does not exist or cannot be read whole; all before the random
    // characters, where Ctrl+C leaves nothing.
    TEST_F (CreateVolumeTest, TypedMistakesAreToldAndAskedAgain)
    {
        const std::string missingDirectory = Volumes / "missing";
        const std::string path = Volumes / "volume.img";
        const std::string fifo = Volumes / "fifo";
        ASSERT_EQ (0, mkfifo (fifo.c_str(), 0600));
        const std::string secret = "typed secret 42";
        const std::string volumePathQuestion = "\nEnter volume path: ";
        const std::string keyfileQuestion = "Enter keyfile path \\[none\\]: ";
        TerminalSession terminal;

        terminal.Start ({ ProgramPath(), "--volume-type=normal", "--size=400K", "--encryption=GOST 28147-89", "--hash=Whirlpool",
            "--filesystem=none", "-c" });
        ASSERT_TRUE (terminal.WaitForScreen (volumePathQuestion)) << terminal.Screen();
        terminal.SendLine (missingDirectory + "/volume.img");
        ASSERT_TRUE (terminal.WaitForScreen ("Error: The directory \"" + missingDirectory + "\" does not exist\\.\n" + volumePathQuestion))
            << terminal.Screen();
        terminal.SendLine (path);

        ASSERT_TRUE (terminal.WaitForScreen ("Enter password: ")) << terminal.Screen();
        terminal.SendLine (secret);
        ASSERT_TRUE (terminal.WaitForScreen ("Re-enter password: ")) << terminal.Screen();
        terminal.SendLine (secret);
        ASSERT_TRUE (terminal.WaitForScreen (keyfileQuestion)) << terminal.Screen();
        terminal.SendLine (Volumes / "no-such-keyfile");
        ASSERT_TRUE (terminal.WaitForScreen ("Error: No such file or directory:\n" + (Volumes / "no-such-keyfile") + "\n" + keyfileQuestion))
            << terminal.Screen();
        terminal.SendLine (fifo);
        ASSERT_TRUE (terminal.WaitForScreen ("Error: The keyfile \"" + fifo + "\" is neither a regular file nor a directory\\.\n" + keyfileQuestion))
            << terminal.Screen();
        EXPECT_EQ (std::string::npos, terminal.Screen().find ("randomly chosen characters")) << terminal.Screen();
        terminal.SendLine ("");

        ASSERT_TRUE (terminal.WaitForScreen ("Please type at least 320 randomly chosen characters")) << terminal.Screen();
        terminal.SendKeys ("C-c");
        EXPECT_EQ (1, terminal.WaitForExit()) << terminal.Screen();
        EXPECT_TRUE (terminal.IsEchoOn());
        EXPECT_FALSE (PathExists (path));
        EXPECT_FALSE (PathExists (missingDirectory));
    }
}
