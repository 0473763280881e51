/*
 * Checks which errors the FUSE server logs and what error number each failure becomes.
 * RunCapturingLog is the core helper: it runs a test body with the system log captured, creates
 * the two device nodes a served volume needs, and collects both the body's answer and the log
 * entries it caused. The first test throws each kind of exception and turns it into a code with
 * FuseServer::ExceptionToErrorCode. The second test writes bad data and refused data to served
 * volumes. Both compare the answer line by line, then match the log entries, in order, against the
 * rows that expect one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fuse/FuseServer.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "tests/core/mount/FuseServiceTestSupport.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/mount/ServedVolume.h"
#include "volume/VolumeExceptions.h"

// What the FUSE server writes to the system log: an entry for each error
// that points at a fault, none for a refusal the volume means to give.
// Everything runs with a /dev/log of its own (SystemLogCapture), so that
// nothing reaches the machine's log.
namespace Varnholde
{
    using namespace FuseServiceTesting;

    namespace
    {
        // Log holds the captured entries and the capture's own failure text. Answer is the string
        // body returned.
        struct CapturedRun
        {
            CapturedSystemLog Log;
            std::string Answer;
        };

        // Runs body where the system log is captured, in a /dev of its own
        // that has just the devices a served volume needs: body's answer and
        // the entries.
        CapturedRun RunCapturingLog (const std::function<std::string ()>& body)
        {
            // Body's answer comes back through this pipe, not through a captured variable.
            int answerPipe[2];
            if (pipe2 (answerPipe, O_CLOEXEC) != 0)
                throw std::runtime_error (std::string ("pipe: ") + std::strerror (errno));

            CapturedRun run;
            run.Log = CaptureSystemLog ([&] {
                // Device numbers 1,3 and 10,229 are the standard Linux numbers for null and fuse.
                // Both nodes must exist before body runs.
                if (mknod ("/dev/null", S_IFCHR | 0666, makedev (1, 3)) != 0 || mknod ("/dev/fuse", S_IFCHR | 0600, makedev (10, 229)) != 0)
                    throw std::runtime_error (std::string ("mknod: ") + std::strerror (errno));

                const std::string answer = body();
                // A short write throws, so a cut-off answer is never taken for a complete one.
                if (write (answerPipe[1], answer.data(), answer.size()) != static_cast<ssize_t> (answer.size()))
                    throw std::runtime_error ("the answer did not go through");
            });

            // Closing the write end here lets the read loop see end of file once the body side is
            // done. Answers longer than 4096 bytes arrive over several reads.
            close (answerPipe[1]);
            char block[4096];
            ssize_t count;
            while ((count = read (answerPipe[0], block, sizeof (block))) > 0)
                run.Answer.append (block, static_cast<size_t> (count));
            close (answerPipe[0]);
            return run;
        }

        // Keeps only the first count bytes. It is used to cut device information short, at 40
        // bytes.
        Bytes FirstBytes (const Bytes& bytes, size_t count)
        {
            return Bytes (bytes.begin(), bytes.begin() + static_cast<ptrdiff_t> (count));
        }

        // Every server entry must be well formed and carry the "varnholde" identifier and the
        // writer's pid. It must use the user facility at error level, and its text must begin with
        // "exception: " and contain the given text.
        void ExpectServerEntry (const SystemLogEntry& entry, pid_t process, const std::string& text)
        {
            SCOPED_TRACE (entry.Raw);
            ASSERT_TRUE (entry.WellFormed);
            EXPECT_EQ ("varnholde", entry.Identifier);
            EXPECT_EQ (process, entry.Pid);
            EXPECT_EQ (LOG_USER, entry.Facility());
            EXPECT_EQ (LOG_ERR, entry.Severity());
            EXPECT_EQ (0u, entry.Text.find ("exception: "));
            EXPECT_NE (std::string::npos, entry.Text.find (text));
        }
    }

    TEST (FuseServiceLogTest, ExceptionsBecomeErrorNumbers)
    {
        // Result is the negative errno. Memory exhaustion and the two protection refusals give
        // their codes with no entry. System error numbers of 0 and 1 << 40 fall back to -EIO, and
        // their entry names this test.
        const struct Row
        {
            const char* Case;
            std::function<void ()> Throw;
            int Result;
            const char* Logged;     // part of the entry's text; none when null
        } rows[] = {
            { "out of memory", [] { throw std::bad_alloc(); }, -ENOMEM, nullptr },
            { "parameter incorrect", [] { throw ParameterIncorrect (SRC_POS); }, -EINVAL, "Varnholde::ParameterIncorrect" },
            { "volume protected", [] { throw VolumeProtected (SRC_POS); }, -EPERM, nullptr },
            { "volume read-only", [] { throw VolumeReadOnly (SRC_POS); }, -EPERM, nullptr },
            { "system error", [] { throw SystemException (SRC_POS, static_cast<int64> (ENOSPC)); }, -ENOSPC, "No space left on device" },
            { "system error without a number", [] { throw SystemException (SRC_POS, static_cast<int64> (0)); }, -EIO, "ExceptionsBecomeErrorNumbers" },
            { "system error past the numbers", [] { throw SystemException (SRC_POS, static_cast<int64> (1) << 40); }, -EIO, "ExceptionsBecomeErrorNumbers" },
            { "another exception", [] { throw NotInitialized (SRC_POS); }, -EIO, "Varnholde::NotInitialized" },
            { "a standard exception", [] { throw std::runtime_error ("a standard failure"); }, -EIO, "a standard failure" },
            { "anything else", [] { throw 7; }, -EIO, "Varnholde::UnknownException: Varnholde::FuseServer::ExceptionToErrorCode:" },
        };

        const CapturedRun run = RunCapturingLog ([&rows] {
            std::string results;
            for (const Row& row : rows)
            {
                try
                {
                    row.Throw();
                }
                catch (...)
                {
                    // Called inside catch (...), so it converts the exception currently in flight.
                    // Codes are joined by spaces, for example "-12 -22 ".
                    results += std::to_string (FuseServer::ExceptionToErrorCode()) + " ";
                }
            }
            return results;
        });
        // An empty Failure means the capture itself worked, so the entries can be trusted.
        ASSERT_EQ ("", run.Log.Failure);

        std::string expectedResults;
        std::vector<const Row*> logged;
        for (const Row& row : rows)
        {
            // The expected string is built the same way, so a mismatch shows which row differs.
            expectedResults += std::to_string (row.Result) + " ";
            if (row.Logged)
                logged.push_back (&row);
        }
        EXPECT_EQ (expectedResults, run.Answer);

        // The counts must be equal, so a row without Logged text wrote no entry. Entries follow
        // row order.
        ASSERT_EQ (logged.size(), run.Log.Entries.size());
        for (size_t i = 0; i < logged.size(); ++i)
        {
            SCOPED_TRACE (logged[i]->Case);
            // Each entry must come from WriterPid, the process that ran body.
            ExpectServerEntry (run.Log.Entries[i], run.Log.WriterPid, logged[i]->Logged);
        }
    }

    // Misplaced writes and malformed device information are faults of the
    // writer: refused, logged, and the volume as it was. A write to a
    // read-only volume and a second device information are refusals.
    TEST (FuseServiceLogTest, ServerLogsFaultsButNotRefusals)
    {
        // Control writes go to the control path, others to the image. Direct asks for direct I/O.
        // Error is the errno that WriteAt reports, 0 when the write succeeds.
        const struct Row
        {
            const char* Case;
            bool ReadOnly;
            bool Control;
            uint64_t Offset;
            Bytes Written;
            bool Direct;
            int Error;
        } rows[] = {
            { "100 bytes", false, false, 0, Bytes (100, 1), false, EINVAL },
            { "a sector at an odd offset", false, false, 100, Bytes (512, 2), true, EINVAL },
            { "across the end", false, false, DataSize - 512, Bytes (1024, 3), true, EINVAL },
            { "past the end", false, false, DataSize, Bytes (512, 4), false, EINVAL },
            { "read-only volume", true, false, 0, Bytes (4096, 5), false, EPERM },
            { "not device information", false, true, 0, Bytes (40, 'A'), false, EINVAL },
            { "device information cut short", false, true, 0, FirstBytes (DeviceInformation ("/dev/loop61", "/dev/loop61"), 40), false, EINVAL },
            { "no virtual device", false, true, 0, DeviceInformation ("", "/dev/loop61"), false, EINVAL },
            { "device information", false, true, 0, DeviceInformation ("/dev/loop61", "/dev/loop61"), false, 0 },
            { "a second device information", false, true, 0, DeviceInformation ("/dev/loop62", "/dev/loop62"), false, EACCES },
        };

        const CapturedRun run = RunCapturingLog ([&rows] {
            // Two volumes are served, one writable and one with read-only protection, so both
            // kinds of refusal can be tried.
            ServedVolume served;
            ServedVolumeOptions readOnlyOptions;
            readOnlyOptions.Protection = VolumeProtection::ReadOnly;
            ServedVolume readOnlyServed (readOnlyOptions);

            std::ostringstream answer;
            // The server's pid is only known inside body, so it is sent as the answer's first
            // line.
            answer << served.GetProcesses().Server.Id << "\n";
            for (const Row& row : rows)
            {
                const ServedVolume& target = row.ReadOnly ? readOnlyServed : served;
                const std::string path = row.Control ? target.GetControlPath() : target.GetImagePath();
                // Only the part of the write that falls inside the data is checked. "Across the
                // end" gives min(1024, 512) = 512. "Past the end" gives 0, so nothing is compared.
                // Control writes are never checked.
                const size_t checkedSize = row.Control ? 0 : static_cast<size_t> (std::min<uint64_t> (row.Written.size(), DataSize - std::min (DataSize, row.Offset)));
                const Bytes before = checkedSize > 0 ? Decrypted (*target.GetVolume(), row.Offset, checkedSize) : Bytes();

                answer << row.Case << ": " << WriteAt (path, row.Offset, row.Written, row.Direct);
                // Any change after the write adds ", changed", which breaks the expected line. So
                // each refused write must leave the volume as it was.
                if (checkedSize > 0 && Decrypted (*target.GetVolume(), row.Offset, checkedSize) != before)
                    answer << ", changed";
                answer << "\n";
            }
            return answer.str();
        });
        ASSERT_EQ ("", run.Log.Failure);

        std::istringstream answer (run.Answer);
        pid_t server = 0;
        answer >> server;
        // Skips the newline after the pid, so the first getline reads the first row.
        answer.ignore();

        std::vector<const Row*> logged;
        for (const Row& row : rows)
        {
            std::string line;
            std::getline (answer, line);
            EXPECT_EQ (std::string (row.Case) + ": " + std::to_string (row.Error), line);
            // Only EINVAL faults are logged. The EPERM and EACCES refusals and the successful
            // write leave no entry.
            if (row.Error == EINVAL)
                logged.push_back (&row);
        }

        ASSERT_EQ (logged.size(), run.Log.Entries.size());
        for (size_t i = 0; i < logged.size(); ++i)
        {
            SCOPED_TRACE (logged[i]->Case);
            // Every logged fault comes from the server process as a ParameterIncorrect exception.
            ExpectServerEntry (run.Log.Entries[i], server, "Varnholde::ParameterIncorrect");
        }
    }
}
