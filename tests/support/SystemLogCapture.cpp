/*
 * Captures what a callback sends to the system log. It forks a child that enters its own mount
 * namespace, covers /dev with a tmpfs and binds a datagram socket at /dev/log before it calls the
 * writer. A thread in the child collects datagrams until the child's own end marker comes in. The
 * child then writes each datagram to a pipe as a 32-bit length followed by its bytes, and exits.
 * The parent reads those frames until end of file, parses each into a SystemLogEntry and reaps the
 * child; every failure goes into Failure rather than being thrown.
 */
#include "tests/support/SystemLogCapture.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "tests/support/OthersVolumes.h"

namespace Varnholde
{
    namespace
    {
        const char LogPath[] = "/dev/log";
        // Sent by the child itself once writer has returned; datagrams of one
        // sender arrive in order, so everything before it has arrived.
        const std::string EndOfCapture ("\x01varnholde end of capture");

        // Used only in the child. _exit leaves without running the destructors and exit handlers
        // of the process state copied at fork.
        [[noreturn]] void FailChild (const std::string& step)
        {
            std::cerr << "system log capture: " << step << ": " << std::strerror (errno) << std::endl;
            _exit (2);
        }

        sockaddr_un LogAddress ()
        {
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            // Copying at most size - 1 bytes keeps the last byte zero from the initializer, so the
            // path stays terminated.
            std::strncpy (address.sun_path, LogPath, sizeof (address.sun_path) - 1);
            return address;
        }

        bool WriteAll (int fd, const void* data, size_t size)
        {
            const char* bytes = static_cast<const char*> (data);
            while (size > 0)
            {
                ssize_t written = write (fd, bytes, size);
                // A write interrupted by a signal is retried. A write of zero bytes counts as
                // failure, so the loop cannot spin forever.
                if (written < 0 && errno == EINTR)
                    continue;
                if (written <= 0)
                    return false;
                bytes += written;
                size -= static_cast<size_t> (written);
            }
            return true;
        }

        [[noreturn]] void RunChild (const std::function<void()>& writer, int resultFd)
        {
            if (unshare (CLONE_NEWNS) != 0)
                FailChild ("unshare");
            // Making every mount private keeps the tmpfs mounted next from spreading to the
            // machine's own namespace.
            if (mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                FailChild ("making / private");
            DetachOthersVolumeCopies();
            // The tmpfs hides the real /dev/log inside this namespace only, so the bind below
            // creates a fresh socket instead of meeting the system's one.
            if (mount ("varnholde-log-capture", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=64k") != 0)
                FailChild ("mounting a tmpfs over /dev");

            int logSocket = socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (logSocket < 0)
                FailChild ("socket");
            sockaddr_un address = LogAddress();
            if (bind (logSocket, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
                FailChild ("binding /dev/log");

            // Read while writer writes: a full socket queue would block it.
            std::vector<std::string> datagrams;
            bool receiveFailed = false;
            std::thread receiver ([&] {
                // A 64 KiB buffer; recv on a datagram socket drops whatever part of a longer
                // datagram does not fit.
                std::vector<char> buffer (1 << 16);
                for (;;)
                {
                    ssize_t size = recv (logSocket, buffer.data(), buffer.size(), 0);
                    if (size < 0 && errno == EINTR)
                        continue;
                    if (size < 0)
                    {
                        receiveFailed = true;
                        return;
                    }
                    std::string datagram (buffer.data(), static_cast<size_t> (size));
                    if (datagram == EndOfCapture)
                        return;
                    datagrams.push_back (datagram);
                }
            });

            // Status 3 marks a writer that threw. The marker is still sent and the entries
            // received so far are still returned.
            int status = 0;
            try
            {
                writer();
            }
            catch (const std::exception& e)
            {
                std::cerr << "system log capture: the writer threw " << e.what() << std::endl;
                status = 3;
            }
            catch (...)
            {
                std::cerr << "system log capture: the writer threw" << std::endl;
                status = 3;
            }

            int endSocket = socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (endSocket < 0 || sendto (endSocket, EndOfCapture.data(), EndOfCapture.size(), 0,
                reinterpret_cast<sockaddr*> (&address), sizeof (address)) < 0)
                FailChild ("ending the capture");
            // The receiver alone touches datagrams and receiveFailed until it returns, so they are
            // read only after the join.
            receiver.join();
            if (receiveFailed)
                FailChild ("receiving");

            for (const std::string& datagram : datagrams)
            {
                // Each frame is a 4-byte length in this machine's byte order followed by the
                // bytes. The parent reads the same layout, which works because both ends run on
                // the same machine.
                uint32_t size = static_cast<uint32_t> (datagram.size());
                if (!WriteAll (resultFd, &size, sizeof (size)) || !WriteAll (resultFd, datagram.data(), datagram.size()))
                    FailChild ("returning the entries");
            }

            // Exit status 0 only if the writer returned normally; the parent counts any other
            // status as a failure.
            _exit (status);
        }

        // Fills the whole buffer or fails. endOfData tells apart a clean end between frames from
        // one in the middle of a frame.
        bool ReadAll (int fd, void* data, size_t size, bool& endOfData)
        {
            char* bytes = static_cast<char*> (data);
            size_t done = 0;
            while (done < size)
            {
                ssize_t count = read (fd, bytes + done, size - done);
                if (count < 0 && errno == EINTR)
                    continue;
                if (count < 0)
                    return false;
                if (count == 0)
                {
                    // For example, if end of file comes before any byte of a 4-byte length,
                    // endOfData is true and the capture ended cleanly. If it comes after 2 bytes,
                    // endOfData is false and the data were cut short.
                    endOfData = done == 0;
                    return false;
                }
                done += static_cast<size_t> (count);
            }
            return true;
        }

        // Worked example: "<14>Jan  5 10:00:00 app[42]: started" gives priorityEnd 3 and
        // identifierStart 3 + 1 + 16 = 20, with raw[19] being the time stamp's last space. That
        // yields identifier "app", Pid 42 and Text "started". Any mismatch returns an entry that
        // keeps only Raw.
        SystemLogEntry ParseEntry (const std::string& raw)
        {
            SystemLogEntry entry;
            entry.Raw = raw;

            // "<11>" then the time stamp "Mmm dd hh:mm:ss " (16 characters).
            size_t priorityEnd = raw.find ('>');
            // priorityEnd < 2 rejects "<>", which has no digits.
            if (raw.empty() || raw[0] != '<' || priorityEnd == std::string::npos || priorityEnd < 2)
                return entry;
            std::string priority = raw.substr (1, priorityEnd - 1);
            if (priority.find_first_not_of ("0123456789") != std::string::npos)
                return entry;

            size_t identifierStart = priorityEnd + 1 + 16;
            // The character just before identifierStart must be the space that ends the time
            // stamp.
            if (raw.size() < identifierStart || raw[identifierStart - 1] != ' ')
                return entry;

            // The first ": " after the identifier ends it; later colons stay in Text.
            size_t textStart = raw.find (": ", identifierStart);
            if (textStart == std::string::npos)
                return entry;
            std::string identifier = raw.substr (identifierStart, textStart - identifierStart);

            pid_t pid = -1;
            size_t pidStart = identifier.find ('[');
            if (pidStart != std::string::npos)
            {
                std::string digits = identifier.substr (pidStart + 1);
                // After "[" there must be at least one digit, and "]" must be the last character
                // of the identifier.
                if (digits.size() < 2 || digits.back() != ']')
                    return entry;
                digits.pop_back();
                if (digits.empty() || digits.find_first_not_of ("0123456789") != std::string::npos)
                    return entry;
                pid = static_cast<pid_t> (std::stol (digits));
                identifier.resize (pidStart);
            }

            entry.WellFormed = true;
            entry.Priority = std::stoi (priority);
            entry.Identifier = identifier;
            entry.Pid = pid;
            entry.Text = raw.substr (textStart + 2);
            return entry;
        }
    }

    // With syslog.h's masks, a priority of 14 gives facility 8 (LOG_USER) and severity 6
    // (LOG_INFO).
    int SystemLogEntry::Facility () const
    {
        return Priority & LOG_FACMASK;
    }

    int SystemLogEntry::Severity () const
    {
        return Priority & LOG_PRIMASK;
    }

    CapturedSystemLog CaptureSystemLog (const std::function<void()>& writer)
    {
        CapturedSystemLog capture;

        int pipeFds[2];
        // O_CLOEXEC keeps programs the writer starts from holding the write end open, so the
        // parent sees end of file once the child exits.
        if (pipe2 (pipeFds, O_CLOEXEC) != 0)
        {
            capture.Failure = std::string ("pipe: ") + std::strerror (errno);
            return capture;
        }

        // Flushing before fork keeps buffered output from being written twice, once by each
        // process.
        std::cout.flush();
        std::cerr.flush();
        pid_t child = fork();
        if (child < 0)
        {
            capture.Failure = std::string ("fork: ") + std::strerror (errno);
            close (pipeFds[0]);
            close (pipeFds[1]);
            return capture;
        }

        if (child == 0)
        {
            close (pipeFds[0]);
            // RunChild never returns; the child ends inside it.
            RunChild (writer, pipeFds[1]);
        }

        // The parent must drop its write end, or the reads below would never see end of file.
        close (pipeFds[1]);
        capture.WriterPid = child;

        for (;;)
        {
            uint32_t size;
            bool endOfData = false;
            if (!ReadAll (pipeFds[0], &size, sizeof (size), endOfData))
            {
                if (!endOfData)
                    capture.Failure = "the entries came back cut short";
                break;
            }

            // A frame of length 0 gives an empty entry without reading.
            std::string datagram (size, '\0');
            if (size > 0 && !ReadAll (pipeFds[0], &datagram[0], size, endOfData))
            {
                capture.Failure = "the entries came back cut short";
                break;
            }
            capture.Entries.push_back (ParseEntry (datagram));
        }
        close (pipeFds[0]);

        int status = 0;
        while (waitpid (child, &status, 0) < 0 && errno == EINTR)
        {
        }

        // A child that ended by a signal or with status 2 or 3 replaces any earlier Failure text
        // with this one.
        if (!WIFEXITED (status) || WEXITSTATUS (status) != 0)
            capture.Failure = "the capturing child ended with status " + std::to_string (status) + " (its error output above)";

        return capture;
    }
}
