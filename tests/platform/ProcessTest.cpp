/*
 * Tests Process::Execute and Process::CloseDescriptorsExcept. Output must come back exactly,
 * including NUL bytes and large amounts, and failures come back as ExecutedProcessFailed with
 * command, exit code and whole error output. Exceptions thrown in a child arrive with their own
 * class, input is fed while output is read, and time-outs, signals, inherited descriptors and
 * closed standard descriptors are handled. The fixture ignores SIGPIPE for the whole suite and
 * checks that each test leaves the open-descriptor set unchanged. ChildCode runs in-process code
 * as the child, optionally leaving a grandchild that holds the pipes open.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <list>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ExecutedProcessFailed.h"
#include "platform/File.h"
#include "platform/Pipe.h"
#include "platform/PlatformExceptions.h"
#include "platform/Process.h"
#include "platform/SystemException.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/OpenDescriptors.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        // Loops because write may store fewer bytes than asked. Any failed or zero-length write
        // ends the process with 99 through _exit, since this runs only in children and forks.
        void WriteAll (int descriptor, const std::string& bytes)
        {
            for (size_t done = 0; done < bytes.size();)
            {
                ssize_t count = write (descriptor, bytes.data() + done, bytes.size() - done);
                if (count <= 0)
                    _exit (99);
                done += static_cast<size_t> (count);
            }
        }

        // Building the string from iterators keeps every random byte, NUL bytes included.
        std::string RandomText (SeededRandom& random, size_t size)
        {
            std::vector<uint8_t> bytes = random.Bytes (size);
            return std::string (bytes.begin(), bytes.end());
        }

        // For example, Sequence(3) is "1\n2\n3\n", the same text that seq 1 3 prints.
        std::string Sequence (int last)
        {
            std::string text;
            for (int i = 1; i <= last; ++i)
                text += std::to_string (i) + "\n";
            return text;
        }

        void Fill (Buffer& buffer, const std::string& bytes)
        {
            // Allocating first gives CopyFrom room for every byte.
            buffer.Allocate (bytes.size());
            buffer.CopyFrom (ConstBufferPtr (reinterpret_cast<const byte*> (bytes.data()), bytes.size()));
        }

        // This program's code in the child. With a release pipe it first
        // leaves a grandchild behind that holds the child's standard output,
        // standard error and exception pipe open until the test closes the
        // pipe, as the FUSE server's processes do.
        class ChildCode : public ProcessExecFunctor
        {
        public:
            explicit ChildCode (std::function<void (int, char**)> body, Pipe* holderRelease = nullptr)
                : Body (body), HolderRelease (holderRelease) { }

            void operator() (int argc, char* argv[]) override
            {
                // The grandchild is forked before Body runs, so it holds the child's output and
                // exception pipes. GetReadFD also closes the grandchild's own write end, so its
                // read returns only once every other write end, including the test's, is closed.
                // EINTR is retried.
                if (HolderRelease && fork() == 0)
                {
                    char ignored;
                    while (read (HolderRelease->GetReadFD(), &ignored, 1) == -1 && errno == EINTR)
                        ;
                    // _exit keeps the grandchild from running Body or returning into the child's
                    // code.
                    _exit (0);
                }

                // Body is expected to end the process itself; if it returns, Execute reports exit
                // code 1, as FunctorThatReturnsFailsWithExitCodeOne checks.
                Body (argc, argv);
            }

        private:
            std::function<void (int, char**)> Body;
            Pipe* HolderRelease;
        };

        const int CountSignal = SIGUSR1;
        // volatile sig_atomic_t is the type a signal handler may portably write.
        volatile sig_atomic_t SignalsReceived = 0;

        void CountingHandler (int)
        {
            SignalsReceived = SignalsReceived + 1;
        }
    }

    // Every test must leave the descriptors of the process as it found them.
    // The process ignores SIGPIPE, as every process of the system does.
    class ProcessTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite ()
        {
            // Ignored for the whole suite, so a write to a pipe without a reader fails with EPIPE
            // instead of ending the test process.
            PreviousPipeHandler = signal (SIGPIPE, SIG_IGN);
        }

        static void TearDownTestSuite ()
        {
            signal (SIGPIPE, PreviousPipeHandler);
        }

        void SetUp () override
        {
            DescriptorsBefore = GetOpenDescriptors();
        }

        void TearDown () override
        {
            // Any descriptor leaked or closed during the test makes the sets differ.
            EXPECT_EQ (DescriptorsBefore, GetOpenDescriptors());
        }

        static sighandler_t PreviousPipeHandler;
        std::set<int> DescriptorsBefore;
    };

    // Holds the handler saved by SetUpTestSuite until TearDownTestSuite restores it.
    sighandler_t ProcessTest::PreviousPipeHandler = SIG_DFL;

    TEST_F (ProcessTest, ReturnsTheStandardOutputExactly)
    {
        // Arguments pass unsplit ("a  b" keeps its two spaces), no output gives an empty string,
        // and an embedded NUL is kept (length 3).
        EXPECT_EQ ("a  b\n", Process::Execute ("printf", { "%s\\n", "a  b" }));
        EXPECT_EQ ("", Process::Execute ("true", {}));
        EXPECT_EQ (std::string ("x\0y", 3), Process::Execute ("printf", { "x\\0y" }));
    }

    TEST_F (ProcessTest, MegabyteOfOutputArrivesWhole)
    {
        // EXPECT_TRUE instead of EXPECT_EQ, so a failure prints sizes rather than about a megabyte
        // of text.
        std::string expected = Sequence (170000);
        std::string output = Process::Execute ("seq", { "1", "170000" });
        EXPECT_TRUE (output == expected) << output.size() << " bytes of " << expected.size();
    }

    TEST_F (ProcessTest, FailureCarriesCommandExitCodeAndWholeErrorOutput)
    {
        ExecutedProcessFailed failure = CaughtFrom<ExecutedProcessFailed> ([] {
            Process::Execute ("sh", { "-c", "echo out; echo problem >&2; exit 3" });
        });
        // what() carries Execute's source position, since Execute raised the failure.
        EXPECT_PRED_FORMAT2 (IsSourcePositionOf, failure.what(), "Varnholde::Process::Execute");
        EXPECT_EQ ("sh", failure.GetCommand());
        EXPECT_EQ (3, failure.GetExitCode());
        // Only standard error becomes the error output; "out" went to standard output, and the
        // subject is empty.
        EXPECT_EQ ("problem\n", failure.GetErrorOutput());
        EXPECT_EQ (L"", failure.GetSubject());

        // A megabyte on each pipe at once, interleaved: neither pipe may
        // stall the other, and the error output arrives whole.
        SeededRandom random (0x5eed0001);
        // The trace records the seed so that a failure can be repeated.
        SCOPED_TRACE (random.Description());
        std::string standardOutput = RandomText (random, 1 << 20);
        std::string errorOutput = RandomText (random, 1 << 20);
        ChildCode writer ([&] (int, char**) {
            // Alternating 10000-byte chunks on the two pipes: 1048576 bytes each take 105 rounds,
            // the last chunk being 8576 bytes.
            for (size_t offset = 0; offset < errorOutput.size(); offset += 10000)
            {
                WriteAll (STDOUT_FILENO, standardOutput.substr (offset, 10000));
                WriteAll (STDERR_FILENO, errorOutput.substr (offset, 10000));
            }
            // Exiting 3 after everything is written makes Execute fail and return the full error
            // output.
            _exit (3);
        });
        failure = CaughtFrom<ExecutedProcessFailed> ([&] { Process::Execute ("writer", {}, -1, &writer); });
        // The failure reports the name given to Execute, even though no program of that name runs.
        EXPECT_EQ ("writer", failure.GetCommand());
        EXPECT_EQ (3, failure.GetExitCode());
        EXPECT_TRUE (failure.GetErrorOutput() == errorOutput) << failure.GetErrorOutput().size() << " bytes of " << errorOutput.size();
    }

    TEST_F (ProcessTest, ChildEndedBySignalHasExitCodeOne)
    {
        ExecutedProcessFailed failure = CaughtFrom<ExecutedProcessFailed> ([] {
            // A child killed by a signal has no exit status; Execute reports 1.
            Process::Execute ("sh", { "-c", "kill -KILL $$" });
        });
        EXPECT_EQ (1, failure.GetExitCode());
    }

    TEST_F (ProcessTest, MissingProgramIsTheChildsSystemException)
    {
        // Exec failing in the child comes back as SystemException with errno ENOENT and the
        // program name as subject.
        SystemException failure = CaughtFrom<SystemException> ([] { Process::Execute ("varnholde-no-such-program", {}); });
        EXPECT_PRED_FORMAT2 (IsSourcePositionOf, failure.what(), "Varnholde::Process::Execute");
        EXPECT_EQ (ENOENT, failure.GetErrorCode());
        EXPECT_EQ (L"varnholde-no-such-program", failure.GetSubject());
    }

    TEST_F (ProcessTest, ThirtyOneArgumentsPassButThirtyTwoStartNothing)
    {
        TemporaryDirectory directory;
        std::list<std::string> arguments (30, "-m");
        // 30 copies of "-m" plus the path make 31 arguments, which run.
        arguments.push_back (directory / "made-by-31");
        Process::Execute ("touch", arguments);
        EXPECT_EQ (0, access ((directory / "made-by-31").c_str(), F_OK));

        arguments = std::list<std::string> (31, "-m");
        arguments.push_back (directory / "made-by-32");
        // 31 copies plus the path make 32 arguments, refused with ParameterTooLarge before
        // anything starts, so made-by-32 never appears.
        EXPECT_THROW_AT (Process::Execute ("touch", arguments), ParameterTooLarge, "Varnholde::Process::Execute");
        EXPECT_NE (0, access ((directory / "made-by-32").c_str(), F_OK));
    }

    TEST_F (ProcessTest, FunctorGetsTheArgumentsAlone)
    {
        ChildCode echo ([] (int argc, char* argv[]) {
            std::string text = std::to_string (argc);
            for (int i = 0; i < argc; ++i)
                text += ":" + std::string (argv[i]);
            // Reports whether argv is null-terminated after argc entries.
            WriteAll (STDOUT_FILENO, text + (argv[argc] == nullptr ? ":end" : ":unterminated"));
            _exit (0);
        });
        // argc is 2 and argv holds only the arguments: "name only" does not appear in it.
        EXPECT_EQ ("2:first:second:end", Process::Execute ("name only", { "first", "second" }, -1, &echo));
    }

    TEST_F (ProcessTest, FunctorThatReturnsFailsWithExitCodeOne)
    {
        ChildCode returning ([] (int, char**) { });
        ExecutedProcessFailed failure = CaughtFrom<ExecutedProcessFailed> ([&] { Process::Execute ("returner", {}, -1, &returning); });
        EXPECT_EQ ("returner", failure.GetCommand());
        EXPECT_EQ (1, failure.GetExitCode());
    }

    // What the child throws comes back with its own class; what is no
    // Exception comes back as the boundary turns it into one.
    TEST_F (ProcessTest, ChildExceptionsArriveWithTheirOwnClass)
    {
        ChildCode incorrect ([] (int, char**) { throw ParameterIncorrect ("Varnholde::ChildCode::Run:7", L"/dev/sdz9"); });
        ParameterIncorrect parameter = CaughtFrom<ParameterIncorrect> ([&] { Process::Execute ("child", {}, -1, &incorrect); });
        EXPECT_STREQ ("Varnholde::ChildCode::Run:7", parameter.what());
        EXPECT_EQ (L"/dev/sdz9", parameter.GetSubject());

        ChildCode standard ([] (int, char**) { throw std::runtime_error ("outside failure"); });
        ExternalException external = CaughtFrom<ExternalException> ([&] { Process::Execute ("child", {}, -1, &standard); });
        EXPECT_PRED_FORMAT2 (IsSourcePositionOf, external.what(), "Varnholde::Process::Execute");
        // The subject carries the std::exception's what() text.
        EXPECT_NE (std::wstring::npos, external.GetSubject().find (L"outside failure"));

        ChildCode other ([] (int, char**) { throw 42; });
        UnknownException unknown = CaughtFrom<UnknownException> ([&] { Process::Execute ("child", {}, -1, &other); });
        EXPECT_PRED_FORMAT2 (IsSourcePositionOf, unknown.what(), "Varnholde::Process::Execute");
    }

    // Serialised exceptions longer than one read, and longer than a pipe
    // holds, arrive whole, also when processes the child left behind keep
    // the exception pipe open after the child has ended.
    TEST_F (ProcessTest, LargeChildExceptionArrivesWhole)
    {
        struct Case
        {
            size_t SubjectLength;
            bool LeaveHolder;
        };
        // 10 KiB and 100 KiB subjects, each with and without a holder grandchild.
        const Case cases[] = { { 10 * 1024, false }, { 10 * 1024, true }, { 100 * 1024, false }, { 100 * 1024, true } };

        for (const Case& c : cases)
        {
            SCOPED_TRACE (std::to_string (c.SubjectLength) + (c.LeaveHolder ? " with holder" : ""));
            std::wstring subject;
            for (size_t i = 0; i < c.SubjectLength; ++i)
                subject += static_cast<wchar_t> (L'a' + i % 26);

            Pipe release;
            ChildCode thrower ([&] (int, char**) {
                throw ExecutedProcessFailed ("Varnholde::Child::Run:1", "inner", 5, std::string (c.SubjectLength, 'e'));
            }, c.LeaveHolder ? &release : nullptr);
            ExecutedProcessFailed failure = CaughtFrom<ExecutedProcessFailed> ([&] { Process::Execute ("child", {}, -1, &thrower); });
            // Release happens only after Execute returns, so the call must finish while the holder
            // still keeps the exception pipe open.
            release.Close();

            EXPECT_STREQ ("Varnholde::Child::Run:1", failure.what());
            EXPECT_EQ ("inner", failure.GetCommand());
            EXPECT_EQ (5, failure.GetExitCode());
            // The error output was c.SubjectLength copies of 'e', so its size shows it arrived
            // whole.
            EXPECT_EQ (c.SubjectLength, failure.GetErrorOutput().size());

            // A new pipe is needed, since the first release pipe is now closed.
            Pipe secondRelease;
            ChildCode testFailure ([&] (int, char**) { throw TestFailed ("Varnholde::Child::Check:2", subject); },
                c.LeaveHolder ? &secondRelease : nullptr);
            TestFailed failed = CaughtFrom<TestFailed> ([&] { Process::Execute ("child", {}, -1, &testFailure); });
            secondRelease.Close();
            EXPECT_TRUE (failed.GetSubject() == subject) << failed.GetSubject().size() << " characters";
        }
    }

    // Output that the child wrote before it ended arrives whole although a
    // process it left behind holds the pipes open, and the call returns
    // without waiting for that process (it would wait forever: the holder
    // goes only when the test releases it after the call).
    TEST_F (ProcessTest, OutputLeftInThePipesIsCollectedWithoutWaitingForTheirEnd)
    {
        SeededRandom random (0x5eed0002);
        SCOPED_TRACE (random.Description());
        std::string output = RandomText (random, 300 * 1024);

        Pipe release;
        ChildCode server ([&] (int, char**) {
            WriteAll (STDOUT_FILENO, output);
            _exit (0);
        }, &release);

        // Execute must return after the child ends, while the holder still has the output pipe
        // open.
        std::string received = Process::Execute ("server", {}, -1, &server);
        release.Close();
        EXPECT_TRUE (received == output) << received.size() << " bytes of " << output.size();
    }

    TEST_F (ProcessTest, InputIsFedWhileTheOutputIsRead)
    {
        SeededRandom random (0x5eed0003);
        SCOPED_TRACE (random.Description());
        std::string inputText = RandomText (random, 1 << 20);
        Buffer input;
        Fill (input, inputText);

        // More than a pipe holds in both directions: one blocking write of
        // all input before reading would leave both processes waiting.
        EXPECT_TRUE (Process::Execute ("cat", {}, -1, nullptr, &input) == inputText);
        // head takes 10 bytes and exits, leaving the rest of the input without a reader; the call
        // still returns those 10 bytes.
        EXPECT_EQ (inputText.substr (0, 10), Process::Execute ("head", { "-c", "10" }, -1, nullptr, &input));
        // A child that reads nothing is no error.
        EXPECT_EQ ("", Process::Execute ("true", {}, -1, nullptr, &input));

        Buffer shortInput;
        Fill (shortInput, "line\n");
        EXPECT_EQ ("line\n", Process::Execute ("cat", {}, -1, nullptr, &shortInput));
        // Without input the child reads the end of /dev/null at once.
        EXPECT_EQ ("0\n", Process::Execute ("wc", { "-c" }));
    }

    TEST_F (ProcessTest, SilentChildTimesOutAndRunsOn)
    {
        TemporaryDirectory directory;
        std::string marker = directory / "still-running";
        // A time-out of 0 makes the silent child throw TimeOut from Poller::WaitForData; the child
        // is not killed.
        EXPECT_THROW_AT (Process::Execute ("sh", { "-c", "sleep 1; touch \"$0\"", marker }, 0), TimeOut, "Varnholde::Poller::WaitForData");

        // Waits up to 300 * 100 ms = 30 s for the child to create the marker.
        for (int i = 0; i < 300 && access (marker.c_str(), F_OK) != 0; ++i)
            usleep (100 * 1000);
        EXPECT_EQ (0, access (marker.c_str(), F_OK)) << "the timed-out child did not run on";

        // Without a time-out the call waits for a silent child.
        EXPECT_EQ ("", Process::Execute ("sleep", { "1" }));
    }

    // Signals that reach the caller while it waits neither lose output nor
    // leave it waiting on a child that cannot end.
    TEST_F (ProcessTest, SignalsDuringTheCallLoseNothing)
    {
        struct sigaction counting = {};
        counting.sa_handler = CountingHandler;   // no SA_RESTART: calls fail with EINTR
        struct sigaction previous;
        ASSERT_EQ (0, sigaction (CountSignal, &counting, &previous));
        SignalsReceived = 0;

        // sh's PPID is this process, so it receives 20 SIGUSR1 signals interleaved with output;
        // expected is built in the same order.
        std::string script = "i=0; while [ $i -lt 20 ]; do kill -USR1 $PPID; i=$((i+1)); seq 1 3000; done; seq 1 50000";
        std::string expected;
        for (int i = 0; i < 20; ++i)
            expected += Sequence (3000);
        expected += Sequence (50000);

        std::string output = Process::Execute ("sh", { "-c", script });
        // The previous handler is restored at once, so later tests are not counted by this one.
        sigaction (CountSignal, &previous, nullptr);

        EXPECT_LT (0, SignalsReceived);
        EXPECT_TRUE (output == expected) << output.size() << " bytes of " << expected.size();
    }

    // A program inherits none of the system's descriptors, so a long-lived
    // one cannot keep another pipe's reader from seeing the end.
    TEST_F (ProcessTest, ProgramsInheritNoOtherDescriptors)
    {
        TemporaryDirectory directory;
        File file;
        file.Open (directory / "volume-like", File::FileOpenMode::CreateTruncateReadWrite);
        Pipe servicePipe;
        int readEnd = servicePipe.GetReadFD();
        struct stat pipeStatus;
        ASSERT_EQ (0, fstat (readEnd, &pipeStatus));

        // The shell lists the targets of its own descriptors; the trailing true makes the exit
        // status 0 whatever the last readlink returned.
        std::string targets = Process::Execute ("sh", { "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done; true" });
        EXPECT_EQ (std::string::npos, targets.find (directory / "volume-like")) << targets;
        // Pipes show as pipe:[inode], so the read end is matched through its fstat inode.
        EXPECT_EQ (std::string::npos, targets.find ("pipe:[" + std::to_string (pipeStatus.st_ino) + "]")) << targets;

        Pipe requestPipe;
        // sleep 2 times out at once and runs on while both ends of requestPipe are open here.
        EXPECT_THROW (Process::Execute ("sleep", { "2" }, 0), TimeOut);
        // GetReadFD closes this process's write end, so only a write end inherited by sleep could
        // still be open.
        int requestReadEnd = requestPipe.GetReadFD();   // our write end goes
        ASSERT_EQ (0, fcntl (requestReadEnd, F_SETFL, O_NONBLOCK));
        char received;
        // Non-blocking, so a write end still held makes read fail with EAGAIN instead of hanging;
        // 0 means no writer is left.
        EXPECT_EQ (0, read (requestReadEnd, &received, 1)) << "the still running child holds the write end";
    }

    // A caller whose standard input and output are closed gets pipe ends
    // numbered 0 and 1; the child must still hand the program working
    // standard descriptors.
    TEST_F (ProcessTest, CallerWithoutStandardDescriptorsStillStartsPrograms)
    {
        // Runs inside the EXPECT_EXIT child, since it closes descriptors 0 and 1 of the process.
        auto runWithoutStandardDescriptors = [] {
            close (STDIN_FILENO);
            close (STDOUT_FILENO);
            Buffer input;
            Fill (input, "fed");
            bool fed = Process::Execute ("cat", {}, -1, nullptr, &input) == "fed";
            bool printed = Process::Execute ("printf", { "printed" }) == "printed";
            // Exits 0 only if both calls returned the expected text.
            _exit (fed && printed ? 0 : 1);
        };
        EXPECT_EXIT (runWithoutStandardDescriptors(), ::testing::ExitedWithCode (0), "");
    }

    TEST_F (ProcessTest, ProgramGetsDefaultBrokenPipeHandling)
    {
        std::string status = Process::Execute ("grep", { "^SigIgn:", "/proc/self/status" });
        // SigIgn is a hex mask; bit SIGPIPE-1 set would mean the program inherited the suite's
        // ignored SIGPIPE.
        unsigned long long ignored = std::stoull (status.substr (status.find (':') + 1), nullptr, 16);
        EXPECT_EQ (0u, ignored & (1ull << (SIGPIPE - 1))) << status;
    }

    // A fork that lives on keeps exactly the descriptors it names, whatever
    // order, repeats or blanks the list holds, and whatever it inherited.
    TEST_F (ProcessTest, ClosingDescriptorsKeepsOnlyThoseNamed)
    {
        struct Case
        {
            const char* Name;
            std::vector<int> Kept;
        };
        // Each fork first opens 20, 21, 22, 30 and 500 onto /dev/null. Expected is then the open
        // descriptors that appear in Kept, so -1 and an unopened 25 never count, and the repeated
        // 22 counts once. With { 500 }, even 0, 1 and 2 must close.
        const Case cases[] = {
            { "standard descriptors and one more", { 0, 1, 2, 21 } },
            { "unsorted, repeated and negative entries", { 22, -1, 2, 22, 20 } },
            { "an adjacent run", { 20, 21, 22 } },
            { "only the highest", { 500 } },
            { "one that is not open", { 0, 25 } },
            { "none", { } },
        };

        auto join = [] (const std::set<int>& descriptors) {
            std::string text;
            for (int descriptor : descriptors)
                text += std::to_string (descriptor) + " ";
            return text;
        };

        for (const Case& c : cases)
        {
            SCOPED_TRACE (c.Name);
            TemporaryDirectory directory;
            const std::string reportPath = directory / "report";

            const pid_t child = fork();
            ASSERT_NE (-1, child);
            if (child == 0)
            {
                // null is itself an open descriptor, closed unless Kept names it.
                const int null = open ("/dev/null", O_RDWR);
                for (int inherited : { 20, 21, 22, 30, 500 })
                    dup2 (null, inherited);

                std::set<int> expected;
                for (int descriptor : GetOpenDescriptors())
                {
                    if (std::find (c.Kept.begin(), c.Kept.end(), descriptor) != c.Kept.end())
                        expected.insert (descriptor);
                }

                std::string report;
                try
                {
                    Process::CloseDescriptorsExcept (c.Kept, SRC_POS);
                    // Line one holds the expected set and line two the descriptors still open.
                    // After a throw, "threw" is a single line, so the parent's second getline
                    // fails.
                    report = join (expected) + "\n" + join (GetOpenDescriptors()) + "\n";
                }
                catch (...)
                {
                    report = "threw\n";
                }

                // Opened only after the listing, so the report file itself is not counted; O_EXCL
                // needs a fresh directory per case.
                const int reportDescriptor = open (reportPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                WriteAll (reportDescriptor, report);
                // _exit keeps the fork from returning into the test framework.
                _exit (0);
            }

            int status = 0;
            ASSERT_EQ (child, waitpid (child, &status, 0));
            // An exit of 99 from a failed WriteAll, or a crash, fails the case here.
            ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;

            std::ifstream reportFile (reportPath);
            std::string expected, remaining;
            ASSERT_TRUE (std::getline (reportFile, expected)) << "no report";
            ASSERT_TRUE (std::getline (reportFile, remaining)) << expected;
            EXPECT_EQ (expected, remaining);
        }
    }
}
