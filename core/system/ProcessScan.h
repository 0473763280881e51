#ifndef VARNHOLDE_CORE_SYSTEM_PROCESSSCAN_H
#define VARNHOLDE_CORE_SYSTEM_PROCESSSCAN_H

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Varnholde
{
    // What /proc tells of the processes of the machine: who holds a device
    // or a file, and which mount namespace each is in. Processes that end
    // while they are looked at are left out.
    class ProcessScan
    {
    public:
        typedef std::set<pid_t> ProcessSet;

        // Processes that hold the device node open or mapped, or a file,
        // their working directory or their root on the filesystem the
        // device carries.
        static ProcessSet GetHoldersOfDevice (dev_t device);
        // Processes that hold the file open or mapped.
        static ProcessSet GetHoldersOfFile (dev_t device, ino_t inode);
        // The processes that run this program (the file of this process's
        // executable): a command, its service, the elevated one.
        static ProcessSet GetOwnProgramProcesses ();
        // What a process runs as and was started with.
        struct ProcessStart
        {
            uid_t RealUserId;
            // The argument list and environment it was started with, an
            // item each, as the kernel keeps them.
            std::vector<std::string> Arguments;
            std::vector<std::string> Environment;
        };
        // None when the process is gone or cannot be looked at.
        static std::optional<ProcessStart> GetStart (pid_t process);
        // The processes of each mount namespace but this process's own, by
        // the namespace's inode.
        static std::map<ino_t, ProcessSet> GetOtherMountNamespaces ();
        // "123 (less), 456 (bash)": each process with the name the system gives it.
        static std::string Describe (const ProcessSet& processes);

    private:
        ProcessScan () = delete;
    };
}

#endif
