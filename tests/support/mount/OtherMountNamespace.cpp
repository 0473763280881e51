/*
 * Keeps a child, sleep started through unshare, in a fresh mount namespace with private
 * propagation, and other tests' volume mounts are detached from that namespace. Tests inspect it
 * with HasMountAt or run commands in it through GetEnterCommand's nsenter prefix. The destructor
 * kills and reaps the child.
 */
#include "tests/support/mount/OtherMountNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/MountTable.h"
#include "tests/support/OthersVolumes.h"

namespace Varnholde
{
    std::string OtherMountNamespace::MountNamespaceOf (pid_t process)
    {
        std::error_code error;
        // The error_code overload gives an empty string when the link cannot be read, as for a
        // process that has gone.
        return std::filesystem::read_symlink ("/proc/" + std::to_string (process) + "/ns/mnt", error).string();
    }

    namespace
    {
        // Others' volumes detached in the namespace of the process, by a
        // child that enters it and does nothing else.
        bool DetachOthersVolumesIn (pid_t process, const std::string& ownTempDirectory)
        {
            const std::vector<std::string> mountPoints = ListOthersVolumeMounts (ownTempDirectory);
            if (mountPoints.empty())
                return true;
            const int mountNamespace = open (("/proc/" + std::to_string (process) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
            if (mountNamespace == -1)
                return false;

            // The child enters the namespace so that this process keeps its own; it leaves with
            // _exit, so none of the test process's exit handlers or destructors run.
            const pid_t child = fork();
            if (child == 0)
            {
                if (setns (mountNamespace, CLONE_NEWNS) != 0)
                    _exit (1);
                for (const std::string& mountPoint : mountPoints)
                    umount2 (mountPoint.c_str(), MNT_DETACH);
                _exit (0);
            }
            close (mountNamespace);
            int status = 0;
            return child != -1 && waitpid (child, &status, 0) == child && WIFEXITED (status) && WEXITSTATUS (status) == 0;
        }
    }

    OtherMountNamespace::OtherMountNamespace (const std::string& ownTempDirectory) : Process (fork())
    {
        if (Process == -1)
            throw std::runtime_error ("fork failed");

        if (Process == 0)
        {
            execl ("/usr/bin/unshare", "unshare", "--mount", "--propagation", "private", "--", "/bin/sleep", "600", static_cast<char*> (nullptr));
            // execl returns only on failure, and the child then ends with 127.
            _exit (127);
        }

        // unshare makes the namespace, then becomes the waiting process.
        const std::string own = MountNamespaceOf (getpid());
        bool made = false;
        // Up to 500 checks 10 ms apart, about five seconds in all. The namespace changes before
        // unshare execs sleep, so the name sleep is required too: it shows that unshare has
        // finished setting up.
        for (int check = 0; check < 500 && !made; ++check)
        {
            const std::string namespaceMade = MountNamespaceOf (Process);
            std::string name;
            made = !namespaceMade.empty() && namespaceMade != own && std::getline (std::ifstream ("/proc/" + std::to_string (Process) + "/comm"), name)
                && name == "sleep";
            if (!made)
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        if (made && DetachOthersVolumesIn (Process, ownTempDirectory))
            return;

        // A throwing constructor runs no destructor, so the child is killed and reaped here.
        kill (Process, SIGKILL);
        waitpid (Process, nullptr, 0);
        throw std::runtime_error ("no process in a mount namespace of its own, holding no other test's volume");
    }

    OtherMountNamespace::~OtherMountNamespace ()
    {
        kill (Process, SIGKILL);
        waitpid (Process, nullptr, 0);
    }

    bool OtherMountNamespace::HasMountAt (const std::string& directory) const
    {
        return IsMountPointOf (Process, directory);
    }

    std::vector<std::string> OtherMountNamespace::GetEnterCommand () const
    {
        // The caller appends the program and its arguments after "--".
        return { "/usr/bin/nsenter", "--mount=/proc/" + std::to_string (Process) + "/ns/mnt", "--" };
    }
}
