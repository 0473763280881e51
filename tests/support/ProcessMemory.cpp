/*
 * Counts occurrences of byte strings in another process's memory by walking /proc/PID/maps and
 * reading each readable mapping through /proc/PID/mem in windows of one mebibyte. Each window
 * starts with the last longest-needle-minus-one bytes of the one before, so a copy spanning a
 * border is found, and counted only once. Count returns all zeros when maps or mem cannot be
 * opened; Utf16 and Utf32 build needles by padding each ASCII byte with zero bytes.
 */
#include "tests/support/ProcessMemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace Varnholde
{
    namespace
    {
        // Copies that end within the first `carried` bytes were counted
        // with the window before.
        void CountIn (const std::vector<char>& memory, size_t length, size_t carried, const std::vector<std::string>& needles, std::vector<size_t>& counts)
        {
            for (size_t i = 0; i < needles.size(); ++i)
            {
                const std::string& needle = needles[i];
                size_t position = 0;
                while (const void* found = memmem (memory.data() + position, length - position, needle.data(), needle.size()))
                {
                    position = static_cast<size_t> (static_cast<const char*> (found) - memory.data());
                    // Counts only copies ending past the carried prefix: with carried 3, a 2-byte
                    // copy at position 1 ends at 3, lay wholly in the previous window, and is
                    // skipped.
                    if (position + needle.size() > carried)
                        ++counts[i];
                    // Advances one byte, not a whole needle, so overlapping copies count too: "aa"
                    // in "aaa" counts twice.
                    ++position;
                }
            }
        }

        // A mapping read a window at a time, each window starting with the
        // last bytes of the one before, so that a copy across the border is
        // found once.
        void CountInMapping (int memory, unsigned long start, unsigned long end, const std::vector<std::string>& needles, std::vector<size_t>& counts)
        {
            const size_t windowSize = 1024 * 1024;
            size_t longest = 0;
            for (const std::string& needle : needles)
                longest = std::max (longest, needle.size());
            // A copy across a border has at most longest - 1 of its bytes before the border, so
            // carrying that many is enough.
            const size_t carried = longest - 1;
            std::vector<char> window (carried + windowSize);
            size_t held = 0;
            for (unsigned long position = start; position < end; position += windowSize)
            {
                const size_t wanted = static_cast<size_t> (std::min<unsigned long> (windowSize, end - position));
                const ssize_t read = pread (memory, window.data() + held, wanted, static_cast<off_t> (position));
                // An unreadable stretch breaks the chain of windows: nothing is carried across it
                // into the next read.
                if (read <= 0)
                {
                    held = 0;
                    continue;
                }
                const size_t length = held + static_cast<size_t> (read);
                CountIn (window, length, held, needles, counts);
                // Moves the last carried bytes to the front for the next window; fewer when less
                // than that is held in total.
                held = std::min (carried, length);
                std::copy (window.begin() + static_cast<std::ptrdiff_t> (length - held), window.begin() + static_cast<std::ptrdiff_t> (length), window.begin());
            }
        }

        std::string Widened (const std::string& ascii, size_t width)
        {
            std::string wide;
            for (char c : ascii)
            {
                wide += c;
                // Each character is followed by width - 1 zero bytes, the little-endian form of a
                // code point below 128: "A" becomes "A\0" for UTF-16.
                wide.append (width - 1, '\0');
            }
            return wide;
        }
    }

    size_t ProcessMemory::Count (pid_t process, const std::string& bytes)
    {
        // Runs the single-needle case through the multi-needle pass and takes its only count.
        return Count (process, std::vector<std::string> { bytes }).front();
    }

    std::vector<size_t> ProcessMemory::Count (pid_t process, const std::vector<std::string>& needles)
    {
        std::vector<size_t> counts (needles.size(), 0);
        const std::string directory = "/proc/" + std::to_string (process);
        std::ifstream maps (directory + "/maps");
        const int memory = open ((directory + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        if (!maps || memory == -1)
        {
            if (memory != -1)
                close (memory);
            return counts;
        }

        const unsigned long largestDataMapping = 1ul << 32;
        std::string line;
        while (std::getline (maps, line))
        {
            std::istringstream fields (line);
            std::string range, permissions, offset, device, inode, name;
            // A mapping without a name leaves name empty.
            fields >> range >> permissions >> offset >> device >> inode >> name;
            // The kernel's own pages cannot be read through mem.
            if (permissions[0] != 'r' || name == "[vvar]" || name == "[vsyscall]")
                continue;

            const size_t dash = range.find ('-');
            const unsigned long start = std::stoul (range.substr (0, dash), nullptr, 16);
            const unsigned long end = std::stoul (range.substr (dash + 1), nullptr, 16);
            // A sanitizer's shadow is a reservation of terabytes that holds
            // no data of the program's own.
            if (end - start > largestDataMapping)
                continue;
            CountInMapping (memory, start, end, needles, counts);
        }
        close (memory);
        return counts;
    }

    std::string ProcessMemory::ExecutablePath (pid_t process)
    {
        char path[PATH_MAX];
        const ssize_t length = readlink (("/proc/" + std::to_string (process) + "/exe").c_str(), path, sizeof (path));
        // readlink does not terminate the text, so its returned length bounds the string; a
        // failure, as for a process that is gone, gives an empty string.
        return length <= 0 ? std::string() : std::string (path, static_cast<size_t> (length));
    }

    std::string ProcessMemory::Utf16 (const std::string& ascii) { return Widened (ascii, 2); }
    std::string ProcessMemory::Utf32 (const std::string& ascii) { return Widened (ascii, 4); }
}
