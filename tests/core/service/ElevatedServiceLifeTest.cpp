// What the elevated service makes, changes or leaves behind for a user whose
// only sudo right is the program's core service: a refused mount removes no
// directory it did not make, a host that would block is refused at once and
// leaves no process of root's waiting, a file the user does not own keeps its
// times, and the user's own limits, umask and signals do not reach the
// service and what it starts.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/service/ElevatedServiceBound.h"
#include "tests/core/service/ElevatedServiceFixture.h"
#include "tests/support/mount/VolumeProcesses.h"

namespace Varnholde
{
    namespace
    {
        class ElevatedServiceLifeTest : public ElevatedServiceFixture
        {
        protected:
            // The processes that run the test's program: the elevated
            // service among them. The suite runs alone, and no other test
            // starts this program.
            std::vector<pid_t> ProgramProcesses () const
            {
                std::vector<pid_t> found;
                for (const auto& entry : std::filesystem::directory_iterator ("/proc"))
                {
                    const std::string name = entry.path().filename().string();
                    if (name.find_first_not_of ("0123456789") != std::string::npos)
                        continue;
                    std::error_code error;
                    if (std::filesystem::read_symlink (entry.path() / "exe", error).string() == Program)
                        found.push_back (static_cast<pid_t> (std::stoi (name)));
                }
                return found;
            }

            static struct stat StatusOf (const std::string& path)
            {
                struct stat status {};
                EXPECT_EQ (0, lstat (path.c_str(), &status)) << path;
                return status;
            }
        };

        // The first word after the label on the line of the file that begins with it.
        std::string FieldOf (const std::string& file, const std::string& label)
        {
            std::ifstream stream (file);
            for (std::string line; std::getline (stream, line);)
            {
                if (line.rfind (label, 0) == 0)
                {
                    std::istringstream rest (line.substr (label.size()));
                    std::string word;
                    rest >> word;
                    return word;
                }
            }
            return std::string();
        }

        bool SameTime (const struct timespec& first, const struct timespec& second)
        {
            return first.tv_sec == second.tv_sec && first.tv_nsec == second.tv_nsec;
        }
    }

    // The user asks for a free slot and names no directory; the slot's default
    // mount point exists and is another user's. The mount is refused before
    // anything is built, and the directory stays as it was, the same one.
    TEST_F (ElevatedServiceLifeTest, ARefusedMountLeavesAnotherUsersDefaultMountPoint)
    {
        const std::string volume = CreateUserVolume ("volume.img");
        TestUser other ("other's password");
        const VolumeSlotNumber slot = FreeSlot();
        const std::string othersDirectory = Mounts.GetMountPrefix() + std::to_string (slot);
        ASSERT_EQ (0, mkdir (othersDirectory.c_str(), 0700));
        const std::unique_ptr<const std::string, void (*) (const std::string*)> removal (&othersDirectory,
            [] (const std::string* directory) { rmdir (directory->c_str()); });
        ASSERT_EQ (0, chown (othersDirectory.c_str(), other.Id, other.GroupId));
        const struct stat before = StatusOf (othersDirectory);
        Allow (true);

        EXPECT_EQ (std::vector<std::string> { "error Varnholde::MountPointNotPermitted" },
            RunAsUser ({ "forge", WriteForUser ("mount", MountRequest (volume, Password, [slot] (MountOptions& o) { o.SlotNumber = slot; })) }, ""));

        const struct stat after = StatusOf (othersDirectory);
        EXPECT_EQ (before.st_ino, after.st_ino);
        EXPECT_EQ (other.Id, after.st_uid);
        EXPECT_FALSE (Listed (volume));
        rmdir (othersDirectory.c_str());
        EXPECT_EQ (std::vector<std::string>(), Mounts.FindLeftovers());
    }

    // A FIFO that nobody writes to, as the volume of a mount and as the
    // device of both size requests: each is refused at once with one
    // sentence, and once the user's program has ended no process of the
    // service waits on.
    TEST_F (ElevatedServiceLifeTest, AFifoAsHostIsRefusedAtOnceAndLeavesNoProcess)
    {
        const std::string fifo = Home + "/fifo";
        ASSERT_EQ (0, mkfifo (fifo.c_str(), 0666));
        GiveToUser (fifo);
        Allow (true);

        EXPECT_EQ (std::vector<std::string> (3, "error Varnholde::NotFileOrBlockDevice"),
            RunAsUser ({ "forge", WriteForUser ("mount", MountRequest (fifo, Password, [] (MountOptions&) { })),
                WriteForUser ("size", SerializedBytes (GetDeviceSizeRequest (DevicePath (fifo)))),
                WriteForUser ("sector", SerializedBytes (GetDeviceSectorSizeRequest (DevicePath (fifo)))) }, ""));

        EXPECT_TRUE (WaitUntil ([this] { return ProgramProcesses().empty(); }, std::chrono::seconds (10)))
            << ::testing::PrintToString (ProgramProcesses());
    }

    // A mount of a file that root owns and the user may only read, with a
    // wrong password and the times to be preserved: the service changes no
    // time of it (a time set back would change its status time too).
    TEST_F (ElevatedServiceLifeTest, AFileTheUserDoesNotOwnKeepsItsTimes)
    {
        const std::string volume = CreateVolume ("roots.img");
        ASSERT_EQ (0, chmod (volume.c_str(), 0644));
        const struct stat before = StatusOf (volume);
        Allow (true);

        EXPECT_EQ (std::vector<std::string> { "error Varnholde::PasswordIncorrect" },
            RunAsUser ({ "forge", WriteForUser ("mount", MountRequest (volume, "not the password", [] (MountOptions& o) {
                o.PreserveTimestamps = true; })) }, ""));

        const struct stat after = StatusOf (volume);
        EXPECT_TRUE (SameTime (before.st_mtim, after.st_mtim));
        EXPECT_TRUE (SameTime (before.st_ctim, after.st_ctim));
        EXPECT_EQ (0u, after.st_uid);
    }

    // What the user set for its own processes reaches the service through
    // sudo (few descriptors, a narrow umask, signals ignored), and from it
    // every process it starts. The service sets its own before it reads a
    // request: the server of the user's volume, which it started, shows
    // them, and the user's limits show nowhere.
    TEST_F (ElevatedServiceLifeTest, TheUsersLimitsUmaskAndIgnoredSignalsDoNotReachTheService)
    {
        const std::string volume = CreateUserVolume ("volume.img");
        const std::string mountPoint = Home + "/mnt";
        std::filesystem::create_directory (mountPoint);
        GiveToUser (mountPoint);
        Allow (true);

        EXPECT_EQ (std::vector<std::string> { "reply Varnholde::MountVolumeResponse" },
            Execute ("runuser", { "-u", User.Name, "--", "sh", "-c", "ulimit -S -n 64 && umask 0777 && trap '' HUP USR1 && exec \"$0\" \"$@\"",
                Program, "forge", WriteForUser ("mount", UserMountRequest (volume, Password, mountPoint, "ext4", "")) }, ""));

        const pid_t server = VolumeProcesses::Find (volume).Server.Id;
        ASSERT_NE (0, server);
        const std::string process = "/proc/" + std::to_string (server);
        EXPECT_EQ ("0022", FieldOf (process + "/status", "Umask:"));
        const unsigned long long ignored = std::stoull (FieldOf (process + "/status", "SigIgn:"), nullptr, 16);
        EXPECT_EQ (0u, ignored & ((1ull << (SIGHUP - 1)) | (1ull << (SIGUSR1 - 1)))) << std::hex << ignored;
        EXPECT_LT (64u, std::stoull (FieldOf (process + "/limits", "Max open files")));
        EXPECT_EQ ("0", FieldOf (process + "/limits", "Max core file size"));
    }

    // The user starts the elevated service again and again with sudo, each
    // time holding its input open, as a program that never sends its first
    // request would. Root keeps as many as the bound allows; each start past
    // it ends at once with the sentence that says why, and the services that
    // live end with their input.
    TEST_F (ElevatedServiceLifeTest, OneUserHasAtMostABoundedNumberOfElevatedServices)
    {
        Allow (true);
        const size_t starts = ElevatedServiceBound::MaxServicesPerUser + 4;

        // The write ends of the services' inputs; closed, also on a failure, they end the services.
        struct HeldInputs
        {
            ~HeldInputs () { for (int end : Ends) close (end); }
            std::vector<int> Ends;
        } held;

        std::vector<std::string> refusals;
        for (size_t start = 0; start < starts; ++start)
        {
            int input[2];
            ASSERT_EQ (0, pipe2 (input, O_CLOEXEC));
            held.Ends.push_back (input[1]);
            const std::string errorOutput = Volumes / ("sudo-error-" + std::to_string (start));
            const pid_t child = fork();
            ASSERT_NE (-1, child);
            if (child == 0)
            {
                const int error = open (errorOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                const int nothing = open ("/dev/null", O_WRONLY);
                if (error == -1 || nothing == -1 || dup2 (input[0], STDIN_FILENO) == -1 || dup2 (nothing, STDOUT_FILENO) == -1
                    || dup2 (error, STDERR_FILENO) == -1)
                {
                    _exit (127);
                }
                execlp ("runuser", "runuser", "-u", User.Name.c_str(), "--", "sudo", "-n", Program.c_str(), "--core-service", nullptr);
                _exit (127);
            }
            close (input[0]);

            int status = 0;
            ASSERT_EQ (child, waitpid (child, &status, 0));
            ASSERT_TRUE (WIFEXITED (status));
            if (WEXITSTATUS (status) != 0)
                refusals.push_back (std::to_string (WEXITSTATUS (status)) + " " + (std::stringstream() << std::ifstream (errorOutput).rdbuf()).str());
        }

        EXPECT_EQ (ElevatedServiceBound::MaxServicesPerUser, ProgramProcesses().size()) << ::testing::PrintToString (ProgramProcesses());
        EXPECT_EQ (std::vector<std::string> (starts - ElevatedServiceBound::MaxServicesPerUser,
            "1 The administrator's service already runs " + std::to_string (ElevatedServiceBound::MaxServicesPerUser)
                + " times for this user, the most it runs for one user at once: end another of the user's Varnholde programs and try again.\n"),
            refusals);

        for (int end : held.Ends)
            close (end);
        held.Ends.clear();
        EXPECT_TRUE (WaitUntil ([this] { return ProgramProcesses().empty(); }, std::chrono::seconds (10)))
            << ::testing::PrintToString (ProgramProcesses());
    }
}
