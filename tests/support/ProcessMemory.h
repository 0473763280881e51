#ifndef VARNHOLDE_TESTS_SUPPORT_PROCESSMEMORY_H
#define VARNHOLDE_TESTS_SUPPORT_PROCESSMEMORY_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace Varnholde
{
    // What another process holds, read as root reads it: every readable
    // mapping of /proc/PID/maps through /proc/PID/mem, stack, heap, freed
    // blocks and libraries' data alike.
    class ProcessMemory
    {
    public:
        // How often the bytes stand in the process's memory now.
        static size_t Count (pid_t process, const std::string& bytes);
        // The same for each of several byte strings, in one pass over the
        // memory.
        static std::vector<size_t> Count (pid_t process, const std::vector<std::string>& needles);

        // The file the process runs ("/proc/PID/exe"), empty when gone.
        static std::string ExecutablePath (pid_t process);

        // A text as UTF-16 and UTF-32 (little-endian) would hold it; ASCII only.
        static std::string Utf16 (const std::string& ascii);
        static std::string Utf32 (const std::string& ascii);
    };
}

#endif
