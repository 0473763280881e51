/*
 * Runs the built program as child processes for the mount tests. Start writes the input text to a
 * file in the test's volume directory and spawns the command with its three standard streams wired
 * to files named by a tag; Finish polls for the exit for up to a minute, killing the child past
 * that, and reads both output files back. Run, RunAs, RunThrough and Execute are one Start
 * followed by one Finish. RunAtOnce starts every command before finishing any, and
 * RunSignalledWhen polls a condition in between. The volume helpers create tracked ext4 volumes,
 * derive keyfile-combined passwords, add links, zero the primary header and build the "-l" line.
 */
#include "tests/main/MountCommandFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "volume/Keyfile.h"


// Passed to posix_spawn, so each child inherits the test's whole environment.
extern char** environ;

namespace Varnholde
{
    namespace
    {
        // Bounds both Finish's wait and the polling in RunSignalledWhen.
        const std::chrono::seconds RunTimeLimit (60);

        std::string ReadFile (const std::string& path)
        {
            std::ifstream file (path, std::ios::binary);
            return std::string ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
        }

        // The primary header's encrypted part, behind its salt.
        const off_t EncryptedHeaderOffset = 64;
        // Together with the offset, bytes 64 through 511 are zeroed.
        const size_t EncryptedHeaderSize = 448;
    }

    std::string MountCommandTest::ProgramPath ()
    {
        const char* binaryDirectory = std::getenv ("VARNHOLDE_BINARY_DIR");
        // Falls back to the current directory when the variable is unset.
        return std::string (binaryDirectory ? binaryDirectory : ".") + "/varnholde";
    }

    ProgramRun MountCommandTest::Run (const std::vector<std::string>& arguments, const std::string& input)
    {
        std::vector<std::string> command { ProgramPath() };
        command.insert (command.end(), arguments.begin(), arguments.end());
        return Execute (command, input);
    }

    ProgramRun MountCommandTest::RunAs (const std::string& userName, const std::vector<std::string>& arguments, const std::string& input)
    {
        std::vector<std::string> command = RunAsLauncher (userName);
        command.push_back (ProgramPath());
        command.insert (command.end(), arguments.begin(), arguments.end());
        return Execute (command, input);
    }

    ProgramRun MountCommandTest::RunThrough (const std::vector<std::string>& launcher, const std::vector<std::string>& arguments,
        const std::string& input)
    {
        std::vector<std::string> command = launcher;
        command.push_back (ProgramPath());
        command.insert (command.end(), arguments.begin(), arguments.end());
        return Execute (command, input);
    }

    ProgramRun MountCommandTest::RunSignalledWhen (const std::vector<std::string>& arguments, const std::function<bool ()>& condition,
        int signalNumber)
    {
        std::vector<std::string> command { ProgramPath() };
        command.insert (command.end(), arguments.begin(), arguments.end());
        // An empty tag gives the files "input", "output" and "error", the same names Execute uses.
        const StartedRun run = Start (command, std::string(), "");
        // The spawn failure has already been reported; Finish then returns -1 with empty streams.
        if (run.Process == -1)
            return Finish (run);

        const auto deadline = std::chrono::steady_clock::now() + RunTimeLimit;
        bool signalled = false;
        // The process stays a zombie until Finish reaps it: its pid names no one else meanwhile.
        siginfo_t state;
        while (!signalled && std::chrono::steady_clock::now() < deadline)
        {
            state.si_pid = 0;
            // si_pid is cleared first because, with WNOHANG, a zero value means no child changed
            // state. WNOWAIT leaves the child waitable, so Finish can still collect its status.
            if (waitid (P_PID, static_cast<id_t> (run.Process), &state, WEXITED | WNOHANG | WNOWAIT) == 0 && state.si_pid != 0)
                break;
            // A failed kill leaves signalled false, so the loop retries until the deadline passes.
            if (condition())
                signalled = kill (run.Process, signalNumber) == 0;
            else
                std::this_thread::yield();
        }
        // Also reached when the deadline passes before the condition ever holds.
        if (!signalled)
            ADD_FAILURE() << "the program ended before the moment to signal it came";
        return Finish (run);
    }

    std::vector<ProgramRun> MountCommandTest::RunAtOnce (const std::vector<std::vector<std::string>>& argumentLists,
        const std::vector<std::vector<std::string>>& launchers)
    {
        std::vector<StartedRun> started;
        for (const std::vector<std::string>& arguments : argumentLists)
        {
            const size_t run = started.size();
            // Runs past the end of the launcher list go without one: with three argument lists and
            // one launcher, only run 0 uses it.
            std::vector<std::string> command = run < launchers.size() ? launchers[run] : std::vector<std::string>();
            command.push_back (ProgramPath());
            command.insert (command.end(), arguments.begin(), arguments.end());
            // The run's index is its tag, so concurrent runs write to separate files such as
            // output0 and output1.
            started.push_back (Start (command, std::string(), std::to_string (run)));
        }

        std::vector<ProgramRun> runs;
        // Each Finish starts its own deadline, so a later run may get up to a minute after the
        // earlier ones have ended.
        for (const StartedRun& run : started)
            runs.push_back (Finish (run));
        return runs;
    }

    ProgramRun MountCommandTest::Execute (const std::vector<std::string>& command, const std::string& input)
    {
        return Finish (Start (command, input, ""));
    }

    MountCommandTest::StartedRun MountCommandTest::Start (const std::vector<std::string>& command, const std::string& input, const std::string& tag)
    {
        const std::string inputPath = Volumes / ("input" + tag);
        StartedRun run { -1, Volumes / ("output" + tag), Volumes / ("error" + tag) };
        // The same tag reuses the same file names, and each run overwrites what the last one
        // wrote.
        std::ofstream (inputPath, std::ios::binary) << input;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        // The opens happen in the child before exec, replacing its standard descriptors.
        posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, inputPath.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, run.OutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, run.ErrorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

        const std::string& program = command.front();
        std::vector<char*> argv;
        for (const std::string& argument : command)
            argv.push_back (const_cast<char*> (argument.c_str()));
        argv.push_back (nullptr);

        // posix_spawn does not search PATH, so the first element must be a path, which is why the
        // runuser launcher gives one in full.
        const int spawnError = posix_spawn (&run.Process, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&actions);
        if (spawnError != 0)
        {
            ADD_FAILURE() << "cannot start " << program << ": error " << spawnError;
            // -1 marks a run that never started; Finish checks for it.
            run.Process = -1;
        }
        return run;
    }

    ProgramRun MountCommandTest::Finish (const StartedRun& run)
    {
        if (run.Process == -1)
            return ProgramRun { -1, std::string(), std::string() };

        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + RunTimeLimit;
        // While the child runs, WNOHANG makes waitpid return 0; the state is checked every 20 ms.
        while (waitpid (run.Process, &status, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                kill (run.Process, SIGKILL);
                // The blocking wait after SIGKILL reaps the child so that no zombie is left.
                waitpid (run.Process, &status, 0);
                ADD_FAILURE() << "the program did not end in time";
                return ProgramRun { -1, ReadFile (run.OutputPath), ReadFile (run.ErrorPath) };
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }

        // A death by signal gives -1 here, unlike RunConsoleProgram, which reports 128 plus the
        // signal number.
        return ProgramRun { WIFEXITED (status) ? WEXITSTATUS (status) : -1, ReadFile (run.OutputPath), ReadFile (run.ErrorPath) };
    }

    std::string MountCommandTest::CreateProgramVolume (const std::string& name, const TestVolumeSpec& volumeSpec)
    {
        const std::string path = CreateExt4Volume (name, volumeSpec);
        // Tracking lets the fixture take the volume's server down even if the test leaves it
        // mounted.
        Mounts.Track (path);
        return path;
    }

    std::string MountCommandTest::CreateProgramVolumeWithKeyfile (const std::string& name, const std::string& keyfilePath,
        const TestVolumeSpec& volumeSpec)
    {
        // Any earlier file at that path is overwritten.
        std::ofstream (keyfilePath) << "keyfile content of the test";
        SharedPtr<KeyfileList> keyfiles (new KeyfileList);
        keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (StringConverter::ToWide (keyfilePath)))));
        // The volume is created with the keyfile-combined password, so the program must be given
        // both the password and the keyfile to open it.
        const SharedPtr<VolumePassword> applied = Keyfile::ApplyListToPassword (keyfiles, PasswordOf (Password));

        TestVolumeSpec withKeyfile = volumeSpec;
        // The combined password's raw bytes are copied as they are.
        withKeyfile.Password.assign (reinterpret_cast<const char*> (applied->GetData()), applied->Size());
        return CreateProgramVolume (name, withKeyfile);
    }

    std::vector<std::string> MountCommandTest::OtherNamesOf (const std::string& path) const
    {
        const std::string symbolicLink = Volumes / "symbolic-link-to-file";
        const std::string hardLink = Volumes / "hard-link-to-file";
        // The link names are fixed, so a second call in the same test fails because the links
        // already exist; the failure is recorded but the names are still returned.
        EXPECT_EQ (0, symlink (path.c_str(), symbolicLink.c_str())) << symbolicLink;
        EXPECT_EQ (0, link (path.c_str(), hardLink.c_str())) << hardLink;
        return { symbolicLink, hardLink };
    }

    void MountCommandTest::DamagePrimaryHeader (const std::string& volumePath)
    {
        // Opened without O_TRUNC, so pwrite changes only the header bytes and the rest of the file
        // stays.
        const int descriptor = open (volumePath.c_str(), O_WRONLY | O_CLOEXEC);
        // On failure this assertion leaves the function before anything is written.
        ASSERT_NE (-1, descriptor);
        const std::vector<char> zeros (EncryptedHeaderSize, 0);
        EXPECT_EQ (static_cast<ssize_t> (zeros.size()), pwrite (descriptor, zeros.data(), zeros.size(), EncryptedHeaderOffset));
        close (descriptor);
    }

    std::string MountCommandTest::ListLine (const std::string& volumePath) const
    {
        const SharedPtr<VolumeInfo> volume = Listed (volumePath);
        if (!volume)
            return "(not mounted)";
        // The format is slot, then the path exactly as the caller gave it, then the virtual device
        // and the mount point, separated by single spaces.
        return std::to_string (volume->SlotNumber) + ": " + volumePath + " " + Narrow (volume->VirtualDevice) + " " + Narrow (volume->MountPoint);
    }
}
