// Entries of the system log, read from a /dev/log socket of the test's own
// (see tests/support/SystemLogCapture.h): needs root for the mount namespace.

#include <cerrno>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <syslog.h>

#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "platform/SystemLog.h"
#include "tests/support/RunThreads.h"
#include "tests/support/SystemLogCapture.h"

namespace Varnholde
{
    namespace
    {
        // Identifier, process and priority of every entry of a capture.
        void ExpectOwnEntries (const CapturedSystemLog& capture)
        {
            for (const SystemLogEntry& entry : capture.Entries)
            {
                // An ASSERT inside this helper returns only from the helper. The first malformed
                // entry stops the checks of the entries after it, but the calling test goes on.
                ASSERT_TRUE (entry.WellFormed) << entry.Raw;
                EXPECT_EQ ("varnholde", entry.Identifier) << entry.Raw;
                EXPECT_EQ (capture.WriterPid, entry.Pid) << entry.Raw;
                EXPECT_EQ (LOG_USER, entry.Facility()) << entry.Raw;
                EXPECT_EQ (LOG_ERR, entry.Severity()) << entry.Raw;
                // The raw priority is the facility and the severity combined by OR.
                EXPECT_EQ (LOG_USER | LOG_ERR, entry.Priority) << entry.Raw;
            }
        }

        std::vector<std::string> TextsOf (const CapturedSystemLog& capture)
        {
            // Texts keep the order of the capture, so the tests compare the order of the entries
            // as well as their content.
            std::vector<std::string> texts;
            for (const SystemLogEntry& entry : capture.Entries)
                texts.push_back (entry.Text);
            return texts;
        }
    }

    TEST (SystemLogTest, ErrorIsOneEntryWrittenAsItIs)
    {
        CapturedSystemLog capture = CaptureSystemLog ([] {
            // The entry must show %s, %d and %n as written, so WriteError cannot be using the text
            // as a format string.
            SystemLog::WriteError ("volume /dev/sdz1 at 100%s done, %d %n");
        });

        // An empty Failure means the capture itself worked. Without that, the entry checks below
        // would say nothing.
        ASSERT_EQ ("", capture.Failure);
        ASSERT_EQ (1u, capture.Entries.size());
        ExpectOwnEntries (capture);
        EXPECT_EQ ("volume /dev/sdz1 at 100%s done, %d %n", capture.Entries[0].Text);
    }

    TEST (SystemLogTest, ExceptionEntriesCarryTheExceptionText)
    {
        CapturedSystemLog capture = CaptureSystemLog ([] {
            // The expected entries show that the ParameterIncorrect entry carries its class and
            // source position but not the path given to it.
            SystemLog::WriteException (ParameterIncorrect ("Varnholde::Volume::ReadSectors:12", L"/dev/sdz"));

            // errno is set right before construction; the expected "No such file or directory"
            // shows the exception takes the error code then.
            errno = ENOENT;
            SystemException missing ("Varnholde::File::Open:77", std::wstring (L"/tmp/missing file"));
            SystemLog::WriteException (missing);

            // An exception from outside the system is logged with its type name and what().
            SystemLog::WriteException (std::runtime_error ("disk on fire"));
        });

        ASSERT_EQ ("", capture.Failure);
        ExpectOwnEntries (capture);
        EXPECT_EQ ((std::vector<std::string> {
            "exception: Varnholde::ParameterIncorrect: Varnholde::Volume::ReadSectors:12",
            "exception: Varnholde::File::Open:77: No such file or directory: /tmp/missing file",
            "exception: std::runtime_error: disk on fire",
        }), TextsOf (capture));
    }

    TEST (SystemLogTest, UnconvertibleExceptionTextThrowsAndWritesNothing)
    {
        CapturedSystemLog capture = CaptureSystemLog ([] {
            // No locale has a multibyte form for a code point beyond U+10FFFF.
            SystemException unconvertible ("Varnholde::File::Open:77", std::wstring (L"/tmp/") + wchar_t (0x110000));
            try
            {
                // If WriteException throws, the "nothing thrown" line is skipped. The expected
                // single entry then shows that nothing partial was logged before the throw.
                SystemLog::WriteException (unconvertible);
                SystemLog::WriteError ("nothing thrown");
            }
            catch (const StringConversionFailed&)
            {
                SystemLog::WriteError ("StringConversionFailed");
            }
        });

        ASSERT_EQ ("", capture.Failure);
        ExpectOwnEntries (capture);
        EXPECT_EQ ((std::vector<std::string> { "StringConversionFailed" }), TextsOf (capture));
    }

    TEST (SystemLogTest, ConcurrentWritersKeepTheIdentifier)
    {
        // The log is opened and closed around every entry; one thread's close
        // must not strip the identifier from another thread's entry.
        const int writers = 8;
        const int entriesPerWriter = 100;

        // The lambdas capture nothing; they can still read writers and entriesPerWriter because
        // those are constants.
        CapturedSystemLog capture = CaptureSystemLog ([] {
            RunThreads (writers, [] (int writer) {
                for (int i = 0; i < entriesPerWriter; ++i)
                    SystemLog::WriteError ("writer " + std::to_string (writer) + " entry " + std::to_string (i));
            });
        });

        ASSERT_EQ ("", capture.Failure);
        // 8 writers with 100 entries each gives 800 entries. An exact count together with equal
        // sets means no entry is missing and none is doubled.
        ASSERT_EQ (size_t (writers * entriesPerWriter), capture.Entries.size());
        ExpectOwnEntries (capture);

        std::set<std::string> expected, received;
        for (int writer = 0; writer < writers; ++writer)
            for (int i = 0; i < entriesPerWriter; ++i)
                expected.insert ("writer " + std::to_string (writer) + " entry " + std::to_string (i));
        for (const SystemLogEntry& entry : capture.Entries)
            received.insert (entry.Text);
        EXPECT_EQ (expected, received);
    }
}
