// What the built program's processes keep of a password given on the
// command line and of random characters typed at a terminal, and whether
// any of them can dump core: a person at a terminal leaves the program
// waiting at its next question, root mounts and leaves the volume's server
// running. Each process the test started is
// read as root reads it (its memory, its /proc entries).

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "tests/main/MountCommandFixture.h"
#include "tests/support/DescendantProcesses.h"
#include "tests/support/ProcessMemory.h"
#include "tests/support/TerminalSession.h"
#include "tests/support/TestUser.h"

namespace Varnholde
{
    namespace
    {
        // Found in no other text of the program or the test's processes.
        const std::string CommandLinePassword = "Qz7-probe-Kw3-password-x9";

        struct PasswordCopies
        {
            size_t Utf8;
            size_t Utf16;
            size_t Utf32;
        };

        class ProgramSecretsTest : public MountCommandTest
        {
        protected:
            // The descendants of this process that run the program (its own
            // processes, not the terminal's shell or tmux, which typed it).
            static std::set<pid_t> ProgramProcesses () { return DescendantProcesses::Running (ProgramPath()); }

            static PasswordCopies CopiesIn (pid_t process, const std::string& secret = CommandLinePassword)
            {
                return { ProcessMemory::Count (process, secret),
                    ProcessMemory::Count (process, ProcessMemory::Utf16 (secret)),
                    ProcessMemory::Count (process, ProcessMemory::Utf32 (secret)) };
            }

            // A line typed at a terminal stands this often as UTF-8, and never
            // wide, in all the program's processes together. Looked for past
            // its first sixteen characters: a block given back to the
            // allocator loses its first sixteen bytes to the allocator's own
            // records.
            static void ExpectTypedCopies (const std::string& typedLine, size_t utf8Copies)
            {
                PasswordCopies copies { 0, 0, 0 };
                for (pid_t process : ProgramProcesses())
                {
                    const PasswordCopies held = CopiesIn (process, typedLine.substr (16));
                    copies.Utf8 += held.Utf8;
                    copies.Utf16 += held.Utf16;
                    copies.Utf32 += held.Utf32;
                }
                EXPECT_EQ (utf8Copies, copies.Utf8) << typedLine;
                EXPECT_EQ (0u, copies.Utf16) << typedLine;
                EXPECT_EQ (0u, copies.Utf32) << typedLine;
            }

            static std::string ProcessLine (const std::string& statusFile, pid_t process)
            {
                std::ifstream status ("/proc/" + std::to_string (process) + "/" + statusFile);
                std::string line, lines;
                while (std::getline (status, line))
                    lines += line + "\n";
                return lines;
            }

            DescendantProcesses Descendants;
        };
    }

    // However the password is given, the process that reads the command
    // line holds it once, in the form keys are derived from; the core
    // service forked at start holds none.
    TEST_F (ProgramSecretsTest, APasswordOnTheCommandLineLivesOnceInTheProcessThatReadsIt)
    {
#if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
        GTEST_SKIP() << "a sanitizer's runtime keeps copies of the command line of its own, made before the program runs";
#endif
        const std::vector<std::vector<std::string>> forms = {
            { "-p", CommandLinePassword },
            { "-p" + CommandLinePassword },
            { "--password=" + CommandLinePassword },
            { "--password", CommandLinePassword },
            { "-fp", CommandLinePassword },
            { "--password:" + CommandLinePassword },
        };
        for (const std::vector<std::string>& form : forms)
        {
            TerminalSession terminal;
            std::vector<std::string> command { ProgramPath() };
            command.insert (command.end(), form.begin(), form.end());
            command.push_back ("--mount");
            terminal.Start (command);
            ASSERT_TRUE (terminal.WaitForScreen ("Enter volume path: ")) << terminal.Screen();

            // The program and its core service, nothing else yet.
            const std::set<pid_t> processes = ProgramProcesses();
            ASSERT_EQ (2u, processes.size()) << form[0];
            size_t holders = 0;
            for (pid_t process : processes)
            {
                const PasswordCopies copies = CopiesIn (process);
                EXPECT_LE (copies.Utf8, 1u) << form[0] << " in process " << process;
                EXPECT_EQ (0u, copies.Utf16) << form[0] << " in process " << process;
                EXPECT_EQ (0u, copies.Utf32) << form[0] << " in process " << process;
                holders += copies.Utf8;
            }
            EXPECT_EQ (1u, holders) << form[0];

            terminal.SendKeys ("C-c");
            EXPECT_NE (-1, terminal.WaitForExit()) << terminal.Screen();
        }
    }

    // Root mounts with the password on the command line: the program ends,
    // the volume's server and its watcher stay, and hold no password.
    TEST_F (ProgramSecretsTest, AMountedVolumesServerHoldsNoPassword)
    {
#if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
        GTEST_SKIP() << "a sanitizer's runtime keeps copies of the command line of its own, made before the program runs";
#endif
        TestVolumeSpec description = NormalVolume();
        description.Password = CommandLinePassword;
        const std::string volume = CreateProgramVolume ("volume.img", description);

        const ProgramRun mount = Run ({ "--non-interactive", "-p", CommandLinePassword, "--mount", volume });
        ASSERT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
        ASSERT_TRUE (Listed (volume));

        const std::set<pid_t> servers = ProgramProcesses();
        ASSERT_FALSE (servers.empty());
        for (pid_t process : servers)
        {
            const PasswordCopies copies = CopiesIn (process);
            EXPECT_EQ (0u, copies.Utf8) << "process " << process;
            EXPECT_EQ (0u, copies.Utf16) << "process " << process;
            EXPECT_EQ (0u, copies.Utf32) << "process " << process;
        }
    }

    // A password typed at a terminal lives once, in the form keys are
    // derived from, while the program asks its next question; no buffer of
    // the reading keeps it.
    TEST_F (ProgramSecretsTest, ATypedPasswordLivesOnce)
    {
        const std::string typedPassword = "Hm6-probe-Tz2-typed-password-w5";
        const std::string notAVolume = Volumes / "notavolume.img";
        std::ofstream (notAVolume, std::ios::binary) << std::string (256 * 1024, 'x');
        const std::string mountDirectory = Volumes / "mnt";
        ASSERT_EQ (0, mkdir (mountDirectory.c_str(), 0700));

        TerminalSession terminal;
        terminal.Start ({ ProgramPath(), "--mount", notAVolume, mountDirectory });
        ASSERT_TRUE (terminal.WaitForScreen ("Enter password for " + notAVolume + ": ")) << terminal.Screen();
        terminal.SendLine (typedPassword);
        ASSERT_TRUE (terminal.WaitForScreen ("Enter keyfile \\[none\\]: ")) << terminal.Screen();

        ExpectTypedCopies (typedPassword, 1);

        terminal.SendKeys ("C-c");
        EXPECT_EQ (1, terminal.WaitForExit()) << terminal.Screen();
    }

    // The characters typed for the random pool seed the keys of the new
    // volume: once the program has taken a line of them in, none of its
    // processes holds that line while it waits for the next.
    TEST_F (ProgramSecretsTest, TypedRandomCharactersLeaveNoCopy)
    {
        const std::string typedLine = "Rk4-probe-Vx8-random-characters-q2";
        TerminalSession terminal;
        terminal.Start ({ ProgramPath(), "-c", Volumes / "volume.img", "--volume-type=normal", "--size=400K",
            "--encryption=GOST 28147-89", "--hash=GOST R 34.11-2012", "--filesystem=none", "-p", Password, "-k", "" });
        ASSERT_TRUE (terminal.WaitForScreen ("Please type at least 320 randomly chosen characters and then press Enter:\n")) << terminal.Screen();
        terminal.SendLine (typedLine);
        ASSERT_TRUE (terminal.WaitForScreen ("Characters remaining: " + std::to_string (320 - typedLine.size()) + "\n")) << terminal.Screen();

        ExpectTypedCopies (typedLine, 0);

        terminal.SendKeys ("C-c");
        EXPECT_EQ (1, terminal.WaitForExit()) << terminal.Screen();
        EXPECT_FALSE (PathExists (Volumes / "volume.img"));
    }

    // A user whose shell allows cores of any size starts the program with
    // a password: none of its processes may dump core. Not dumpable, its
    // private /proc entries (environ) belong to root; its core limit is zero. A process the
    // same shell starts otherwise shows what the shell allows.
    TEST_F (ProgramSecretsTest, NoProcessHoldingASecretCanDumpCore)
    {
        TestUser user ("unused");
        TerminalSession terminal;
        // The user's own shell raises the limit: what starts it may set its own.
        const auto asUser = [&user] (const std::string& command)
        {
            return "/usr/sbin/runuser -u " + user.Name + " -- /bin/sh -c 'ulimit -c unlimited && exec " + command + "'";
        };

        terminal.StartShellLine (asUser ("/bin/sleep 60"));
        std::set<pid_t> others;
        for (int attempt = 0; attempt < 100 && others.empty(); ++attempt)
        {
            for (pid_t process : DescendantProcesses::List())
            {
                if (ProcessMemory::ExecutablePath (process) == "/usr/bin/sleep")
                    others.insert (process);
            }
            usleep (50000);
        }
        ASSERT_EQ (1u, others.size());
        const pid_t shellsOwn = *others.begin();
        struct stat status;
        ASSERT_EQ (0, stat (("/proc/" + std::to_string (shellsOwn) + "/environ").c_str(), &status));
        ASSERT_EQ (user.Id, status.st_uid) << "the shell's processes are dumpable";
        ASSERT_NE (std::string::npos, ProcessLine ("limits", shellsOwn).find ("Max core file size        unlimited            unlimited"))
            << ProcessLine ("limits", shellsOwn);
        terminal.SendKeys ("C-c");
        ASSERT_NE (-1, terminal.WaitForExit());

        terminal.StartShellLine (asUser (ProgramPath() + " -p " + CommandLinePassword + " --mount"));
        ASSERT_TRUE (terminal.WaitForScreen ("Enter volume path: ")) << terminal.Screen();

        const std::set<pid_t> processes = ProgramProcesses();
        ASSERT_EQ (2u, processes.size());
        for (pid_t process : processes)
        {
            ASSERT_EQ (0, stat (("/proc/" + std::to_string (process) + "/environ").c_str(), &status));
            EXPECT_EQ (0u, status.st_uid) << "process " << process << " is dumpable";
            EXPECT_NE (std::string::npos, ProcessLine ("limits", process).find ("Max core file size        0                    0"))
                << ProcessLine ("limits", process);
        }

        // Ended here, before the user goes.
        DescendantProcesses::KillAtOnce (processes);
        EXPECT_NE (-1, terminal.WaitForExit()) << terminal.Screen();
    }
}
