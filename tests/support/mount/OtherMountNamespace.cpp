#include "tests/support/mount/OtherMountNamespace.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/MountTable.h"

namespace Varnholde
{
    std::string OtherMountNamespace::MountNamespaceOf (pid_t process)
    {
        std::error_code error;
        return std::filesystem::read_symlink ("/proc/" + std::to_string (process) + "/ns/mnt", error).string();
    }

    OtherMountNamespace::OtherMountNamespace () : Process (fork())
    {
        if (Process == -1)
            throw std::runtime_error ("fork failed");

        if (Process == 0)
        {
            execl ("/usr/bin/unshare", "unshare", "--mount", "--propagation", "private", "--", "/bin/sleep", "600", static_cast<char*> (nullptr));
            _exit (127);
        }

        // unshare makes the namespace, then becomes the waiting process.
        const std::string own = MountNamespaceOf (getpid());
        for (int check = 0; check < 500; ++check)
        {
            const std::string made = MountNamespaceOf (Process);
            if (!made.empty() && made != own)
            {
                std::ifstream command ("/proc/" + std::to_string (Process) + "/comm");
                std::string name;
                if (std::getline (command, name) && name == "sleep")
                    return;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        kill (Process, SIGKILL);
        waitpid (Process, nullptr, 0);
        throw std::runtime_error ("no process in a mount namespace of its own");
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
        return { "/usr/bin/nsenter", "--mount=/proc/" + std::to_string (Process) + "/ns/mnt", "--" };
    }
}
