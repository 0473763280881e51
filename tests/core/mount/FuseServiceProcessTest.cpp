#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreLinux.h"
#include "core/fuse/FuseService.h"
#include "core/mount/RecordDirectory.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/SystemException.h"
#include "tests/core/mount/FuseServiceTestSupport.h"
#include "tests/support/ChildWait.h"
#include "tests/support/DirectoryMounts.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/MountTable.h"
#include "tests/support/mount/ServedVolume.h"

// The server and the watcher as processes: what they hold of their
// caller, how signals reach them, where the volume's keys live, and how
// they end.
namespace Varnholde
{
    using namespace FuseServiceTesting;

    namespace
    {
        // What the process's descriptors refer to, in descriptor order.
        std::vector<std::string> GetDescriptorTargets (pid_t process)
        {
            std::map<int, std::string> targets;
            for (const auto& entry : std::filesystem::directory_iterator ("/proc/" + std::to_string (process) + "/fd"))
                targets[std::stoi (entry.path().filename().string())] = std::filesystem::read_symlink (entry.path()).string();

            std::vector<std::string> ordered;
            for (const auto& target : targets)
                ordered.push_back (target.second);
            return ordered;
        }

        std::string GetWorkingDirectory (pid_t process)
        {
            return std::filesystem::read_symlink ("/proc/" + std::to_string (process) + "/cwd").string();
        }

        // A signal mask line of /proc/<id>/status ("SigIgn", "SigCgt", ...).
        uint64_t GetSignalMask (pid_t process, const std::string& name)
        {
            std::ifstream status ("/proc/" + std::to_string (process) + "/status");
            std::string line;
            while (std::getline (status, line))
            {
                if (line.compare (0, name.size() + 1, name + ":") == 0)
                    return std::stoull (line.substr (name.size() + 1), nullptr, 16);
            }
            return 0;
        }

        uint64_t SignalBit (int signalNumber)
        {
            return uint64_t (1) << (signalNumber - 1);
        }

        size_t CountThreads (pid_t process)
        {
            const std::filesystem::directory_iterator tasks ("/proc/" + std::to_string (process) + "/task");
            return static_cast<size_t> (std::distance (std::filesystem::begin (tasks), std::filesystem::end (tasks)));
        }

        // Whether the bytes stand anywhere in the process's readable memory.
        // Mappings of more than 1 GiB are left out: a sanitizer reserves its
        // shadow memory so, and reading it all would take hours.
        bool MemoryHolds (pid_t process, const Bytes& needle)
        {
            const int memory = open (("/proc/" + std::to_string (process) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
            if (memory == -1)
                throw std::runtime_error ("cannot open the memory of process " + std::to_string (process) + ": " + std::strerror (errno));

            std::ifstream maps ("/proc/" + std::to_string (process) + "/maps");
            std::string line;
            Bytes block (1 << 20);
            bool found = false;
            while (!found && std::getline (maps, line))
            {
                unsigned long long start = 0, end = 0;
                char permissions[5] = {};
                if (std::sscanf (line.c_str(), "%llx-%llx %4s", &start, &end, permissions) != 3 || permissions[0] != 'r' || end - start > (1ULL << 30))
                    continue;

                // Blocks overlap by the needle's size less one, so that none
                // is cut in two.
                for (unsigned long long position = start; !found && position < end; position += block.size() - (needle.size() - 1))
                {
                    const size_t size = static_cast<size_t> (std::min<unsigned long long> (block.size(), end - position));
                    const ssize_t count = pread (memory, block.data(), size, static_cast<off_t> (position));
                    if (count <= 0)
                        break;
                    found = std::search (block.begin(), block.begin() + count, needle.begin(), needle.end()) != block.begin() + count;
                    if (static_cast<size_t> (count) < size)
                        break;
                }
            }
            close (memory);
            return found;
        }

        void ExpectExitedWithZero (int status, const char* process)
        {
            SCOPED_TRACE (process);
            ASSERT_TRUE (WIFEXITED (status)) << "wait status " << status;
            EXPECT_EQ (0, WEXITSTATUS (status));
        }
    }

    // Nothing the caller had open stays open in the processes that live as
    // long as the mount: whoever reads a pipe the caller shares sees its
    // end, and no directory of the caller is kept busy.
    TEST (FuseServiceProcessTest, ServerAndWatcherKeepNothingOfTheCaller)
    {
        int inheritedPipe[2];
        int closedOnExecPipe[2];
        ASSERT_EQ (0, pipe (inheritedPipe));
        ASSERT_EQ (0, pipe2 (closedOnExecPipe, O_CLOEXEC));

        ServedVolume served;
        const pid_t server = served.GetProcesses().Server.Id;
        const pid_t watcher = served.GetProcesses().Watcher.Id;

        const std::vector<std::string> serverTargets = GetDescriptorTargets (server);
        const std::vector<std::string> watcherTargets = GetDescriptorTargets (watcher);
        ASSERT_EQ (4u, watcherTargets.size());
        const std::string linkingPipe = watcherTargets[3];
        EXPECT_EQ (0u, linkingPipe.find ("pipe:"));

        // Besides: the directory that holds its mount point, through which
        // it removes that once unmounted, root's record directory, through
        // which it removes the mount's record then, and the system log's
        // socket, where there is a log.
        std::multiset<std::string> expectedServerTargets { "/dev/null", "/dev/null", "/dev/null", "/dev/fuse", linkingPipe,
            std::filesystem::canonical (served.GetHostPath()).string(), std::filesystem::canonical (std::filesystem::path (served.GetMountPoint()).parent_path()).string(),
            RecordDirectory::Path };
        std::multiset<std::string> serverTargetsButLog;
        for (const std::string& target : serverTargets)
        {
            if (target.compare (0, 7, "socket:") != 0 || !std::filesystem::exists ("/dev/log"))
                serverTargetsButLog.insert (target);
        }
        EXPECT_EQ (expectedServerTargets, serverTargetsButLog);
        EXPECT_EQ ((std::vector<std::string> { "/dev/null", "/dev/null", "/dev/null" }), std::vector<std::string> (watcherTargets.begin(), watcherTargets.begin() + 3));

        EXPECT_EQ ("/", GetWorkingDirectory (server));
        EXPECT_EQ ("/", GetWorkingDirectory (watcher));

        for (int* testPipe : { inheritedPipe, closedOnExecPipe })
        {
            close (testPipe[1]);
            ASSERT_EQ (0, fcntl (testPipe[0], F_SETFL, O_NONBLOCK));
            char data;
            EXPECT_EQ (0, read (testPipe[0], &data, 1)) << "the pipe has a writer left: " << std::strerror (errno);
            close (testPipe[0]);
        }
    }

    // The server's init ran: it ignores termination signals, which are the
    // watcher's to act on, and runs an encryption pool of its own (one
    // worker per processor, at most 32, beside the main thread and at least
    // one FUSE worker).
    TEST (FuseServiceProcessTest, ServerIgnoresTerminationSignalsAndRunsItsPool)
    {
        ServedVolume served;
        const pid_t server = served.GetProcesses().Server.Id;
        const pid_t watcher = served.GetProcesses().Watcher.Id;

        const uint64_t terminationSignals = SignalBit (SIGINT) | SignalBit (SIGQUIT) | SignalBit (SIGTERM);
        EXPECT_EQ (terminationSignals, GetSignalMask (server, "SigIgn") & terminationSignals);
        EXPECT_EQ (terminationSignals, GetSignalMask (watcher, "SigCgt") & terminationSignals);
        EXPECT_EQ (0u, GetSignalMask (watcher, "SigBlk") & terminationSignals);

        // The pool has a worker for each processor the server may run on.
        cpu_set_t allowed;
        ASSERT_EQ (0, sched_getaffinity (0, sizeof (allowed), &allowed));
        const long processors = CPU_COUNT (&allowed);
        if (processors > 1)
        {
            EXPECT_LE (2 + static_cast<size_t> (std::min (processors, 32L)), CountThreads (server));
        }

        for (int signalNumber : { SIGINT, SIGQUIT, SIGTERM })
            EXPECT_EQ (0, kill (server, signalNumber));

        EXPECT_TRUE (served.GetProcesses().Server.IsRunning());
        EXPECT_EQ (served.GetOptions().SlotNumber, ReadControl (served)->SlotNumber);
        EXPECT_EQ (4096u, ReadAt (served.GetImagePath(), 0, 4096, true).Data.size());
    }

    // Only the server holds the master key; it wipes it before it ends.
    TEST (FuseServiceProcessTest, KeysLiveOnlyInTheServerAndGoWithIt)
    {
        ServedVolume served;
        const pid_t server = served.GetProcesses().Server.Id;
        const pid_t watcher = served.GetProcesses().Watcher.Id;

        const Bytes masterKey = served.GetMasterKey();
        const Bytes dataKey (masterKey.begin(), masterKey.begin() + 32);
        const Bytes xtsKey (masterKey.begin() + 32, masterKey.end());

        EXPECT_TRUE (MemoryHolds (server, dataKey));
        EXPECT_TRUE (MemoryHolds (server, xtsKey));
        EXPECT_FALSE (MemoryHolds (watcher, dataKey));
        EXPECT_FALSE (MemoryHolds (watcher, xtsKey));

        // Stopped on its way out, after the FUSE library's destroy.
        ASSERT_EQ (0, ptrace (PTRACE_SEIZE, server, nullptr, PTRACE_O_TRACEEXIT)) << std::strerror (errno);
        served.Unmount();

        bool exitSeen = false;
        for (;;)
        {
            const int status = WaitForChild (server, ChildTimeout);
            ASSERT_NE (-1, status) << "the server did not stop on its way out";
            if (!WIFSTOPPED (status))
                break;

            if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
            {
                exitSeen = true;
                EXPECT_FALSE (MemoryHolds (server, dataKey));
                EXPECT_FALSE (MemoryHolds (server, xtsKey));
                ASSERT_EQ (0, ptrace (PTRACE_DETACH, server, nullptr, nullptr));
                break;
            }
            ASSERT_EQ (0, ptrace (PTRACE_CONT, server, nullptr, WSTOPSIG (status)));
        }
        EXPECT_TRUE (exitSeen);

        const ServedVolume::Ending ending = served.WaitForEnd();
        ExpectExitedWithZero (ending.ServerStatus, "server");
        ExpectExitedWithZero (ending.WatcherStatus, "watcher");
    }

    TEST (FuseServiceProcessTest, UnmountEndsServerAndWatcher)
    {
        ServedVolume served;
        const pid_t server = served.GetProcesses().Server.Id;
        const pid_t watcher = served.GetProcesses().Watcher.Id;

        served.Unmount();
        EXPECT_FALSE (IsMountPoint (served.GetMountPoint()));

        const ServedVolume::Ending ending = served.WaitForEnd();
        ExpectExitedWithZero (ending.ServerStatus, "server");
        ExpectExitedWithZero (ending.WatcherStatus, "watcher");
        for (pid_t process : { server, watcher })
        {
            EXPECT_EQ (-1, kill (process, 0));
            EXPECT_EQ (ESRCH, errno);
        }
    }

    // A mount that fails leaves no mount and no process behind: a FUSE
    // start that fails reports the library's words; a server that mounts
    // but never serves "/control" (a regular file as mount point) is
    // unmounted again once the wait gives up.
    TEST (FuseServiceProcessTest, FailedMountLeavesNothing)
    {
        ServedVolume served;
        const std::string missing = served.GetMountPoint() + "-missing";
        const std::string regularFile = served.GetHostPath() + ".mount-point";
        std::ofstream (regularFile).close();
        const DirectoryMounts leftOnRegularFile (regularFile);

        const std::set<pid_t> childrenBefore = ChildSubreaper::GetChildren();

        CoreLinux core;
        EXPECT_THROW_EXACTLY (FuseService::Mount (core, served.GetVolume(), 5, missing), ExecutedProcessFailed,
            EXPECT_NE (std::string::npos, caughtException.GetErrorOutput().find ("fuse: bad mount point `" + missing + "'")));

        EXPECT_THROW_EXACTLY (FuseService::Mount (core, served.GetVolume(), 5, regularFile), SystemException,
            EXPECT_EQ (ENOTDIR, caughtException.GetErrorCode()));
        EXPECT_FALSE (IsMountPoint (regularFile));

        for (pid_t child : ChildSubreaper::GetChildren())
        {
            if (childrenBefore.count (child) == 0)
            {
                ExpectExitedWithZero (WaitForChild (child, ChildTimeout), "a process of a failed mount");
            }
        }
    }
}
