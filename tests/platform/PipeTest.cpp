#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <list>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Pipe.h"
#include "platform/PlatformExceptions.h"
#include "platform/Poller.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        void WriteByte (int descriptor)
        {
            ASSERT_EQ (1, write (descriptor, "x", 1));
        }

        // Both ends in this process, for waits that need a writer at hand.
        struct RawPipe
        {
            RawPipe () { EXPECT_EQ (0, pipe2 (Ends, O_CLOEXEC)); }
            ~RawPipe () { CloseWriteEnd(); close (Ends[0]); }
            RawPipe (const RawPipe&) = delete;
            RawPipe& operator= (const RawPipe&) = delete;

            void CloseWriteEnd ()
            {
                if (Ends[1] != -1)
                    close (Ends[1]);
                Ends[1] = -1;
            }

            int ReadEnd () const { return Ends[0]; }
            int WriteEnd () const { return Ends[1]; }

            int Ends[2];
        };

        volatile sig_atomic_t Interruptions = 0;

        void CountInterruption (int)
        {
            Interruptions = Interruptions + 1;
        }
    }

    TEST (PipeTest, GettersCloseTheOtherEndOnce)
    {
        // Taking the write end closes the read end: a write finds no reader.
        Pipe pipe;
        int writeEnd = pipe.GetWriteFD();
        EXPECT_EQ (writeEnd, pipe.GetWriteFD());
        EXPECT_NE (0, fcntl (writeEnd, F_GETFD) & FD_CLOEXEC);
        sighandler_t previousHandler = signal (SIGPIPE, SIG_IGN);
        EXPECT_EQ (-1, write (writeEnd, "x", 1));
        EXPECT_EQ (EPIPE, errno);
        signal (SIGPIPE, previousHandler);

        // Taking the read end closes the write end: the reader sees the end.
        Pipe other;
        int readEnd = other.GetReadFD();
        EXPECT_EQ (readEnd, other.GetReadFD());
        EXPECT_NE (0, fcntl (readEnd, F_GETFD) & FD_CLOEXEC);
        char received;
        EXPECT_EQ (0, read (readEnd, &received, 1));

        pipe.Close();
        EXPECT_EQ (-1, fcntl (writeEnd, F_GETFD));
        pipe.Close();
    }

    TEST (PollerTest, ReturnsReadyDescriptorsInItsOrder)
    {
        RawPipe first;
        RawPipe second;
        RawPipe third;
        Poller poller (first.ReadEnd(), second.ReadEnd(), third.ReadEnd());

        EXPECT_THROW_AT (poller.WaitForData (10), TimeOut, "Varnholde::Poller::WaitForData");

        WriteByte (third.WriteEnd());
        WriteByte (first.WriteEnd());
        EXPECT_EQ (std::list<int> ({ first.ReadEnd(), third.ReadEnd() }), poller.WaitForData (-1));

        // Only the first descriptor of a poller built with -1 for the others.
        Poller only (second.ReadEnd(), -1, -1, -1);
        EXPECT_THROW (only.WaitForData (0), TimeOut);

        poller.RemoveDescriptor (first.ReadEnd());
        EXPECT_EQ (std::list<int> ({ third.ReadEnd() }), poller.WaitForData (0));
    }

    // A pipe whose writers are gone is ready, so that its reader reads the
    // end, removes it and stops waiting on it; left in, it stays ready.
    TEST (PollerTest, EndOfTheDataIsReadyUntilRemoved)
    {
        RawPipe ended;
        RawPipe quiet;
        ended.CloseWriteEnd();

        Poller poller (ended.ReadEnd(), quiet.ReadEnd());
        EXPECT_EQ (std::list<int> ({ ended.ReadEnd() }), poller.WaitForData (1000));
        char received;
        EXPECT_EQ (0, read (ended.ReadEnd(), &received, 1));
        EXPECT_EQ (std::list<int> ({ ended.ReadEnd() }), poller.WaitForData (1000));

        poller.RemoveDescriptor (ended.ReadEnd());
        EXPECT_THROW (poller.WaitForData (10), TimeOut);
        poller.RemoveDescriptor (quiet.ReadEnd());
        EXPECT_TRUE (poller.IsEmpty());
        EXPECT_THROW (poller.WaitForData (10), TimeOut);
    }

    TEST (PollerTest, WriteDescriptorIsReadyWhileThePipeHasRoom)
    {
        RawPipe quiet;
        RawPipe output;
        Poller poller (quiet.ReadEnd());
        poller.AddWriteDescriptor (output.WriteEnd());
        EXPECT_EQ (std::list<int> ({ output.WriteEnd() }), poller.WaitForData (1000));

        ASSERT_EQ (0, fcntl (output.WriteEnd(), F_SETFL, O_NONBLOCK));
        char block[4096] = {};
        while (write (output.WriteEnd(), block, sizeof (block)) > 0)
            ;
        EXPECT_THROW (poller.WaitForData (10), TimeOut);

        // The reader gone, a write would fail at once: ready again.
        close (output.Ends[0]);
        output.Ends[0] = open ("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_EQ (std::list<int> ({ output.WriteEnd() }), poller.WaitForData (1000));
    }

    // A signal that interrupts the wait neither ends it early with nothing
    // (which callers would take for the end of the child) nor loses data.
    TEST (PollerTest, SignalsDoNotCutTheWaitShort)
    {
        struct sigaction counting = {};
        counting.sa_handler = CountInterruption;   // without SA_RESTART
        struct sigaction previous;
        ASSERT_EQ (0, sigaction (SIGUSR2, &counting, &previous));
        Interruptions = 0;

        Pipe data;
        Pipe go;
        pid_t child = fork();
        ASSERT_NE (-1, child);
        if (child == 0)
        {
            // Signals first, data only after the parent has been interrupted.
            char ignored;
            if (read (go.GetReadFD(), &ignored, 1) != 1)
                _exit (1);
            for (int i = 0; i < 5; ++i)
            {
                kill (getppid(), SIGUSR2);
                usleep (20 * 1000);
            }
            _exit (write (data.GetWriteFD(), "d", 1) == 1 ? 0 : 1);
        }

        int dataRead = data.GetReadFD();
        WriteByte (go.GetWriteFD());
        Poller poller (dataRead);
        std::list<int> ready = poller.WaitForData (-1);

        int status;
        waitpid (child, &status, 0);
        sigaction (SIGUSR2, &previous, nullptr);

        EXPECT_LT (0, Interruptions);
        EXPECT_EQ (std::list<int> ({ dataRead }), ready);
    }
}
