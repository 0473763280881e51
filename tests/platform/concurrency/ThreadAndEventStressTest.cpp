// Threads started from several threads at once, events raised, connected
// and disconnected from several threads at once, and the platform self test
// run again and again on a loaded machine. The ThreadSanitizer build runs
// these too.

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Event.h"
#include "platform/PlatformSelfTest.h"
#include "platform/SharedPtr.h"
#include "platform/SharedVal.h"
#include "platform/Thread.h"
#include "tests/support/RunThreads.h"

namespace Varnholde
{
    namespace
    {
        // Keeps every processor busy while it exists.
        class Load
        {
        public:
            explicit Load (unsigned threadCount) : Stop (false)
            {
                for (unsigned i = 0; i < threadCount; ++i)
                    Spinners.emplace_back ([this] {
                        volatile unsigned long sink = 0;
                        while (!Stop.load (std::memory_order_relaxed))
                            sink = sink + 1;
                    });
            }

            ~Load ()
            {
                Stop = true;
                for (std::thread& spinner : Spinners)
                    spinner.join();
            }

        private:
            std::atomic<bool> Stop;
            std::vector<std::thread> Spinners;
        };

        class CountingFunctor : public Functor
        {
        public:
            CountingFunctor (SharedVal<int>& runs, SharedVal<int>& deletions, bool throws)
                : Runs (runs), Deletions (deletions), Throws (throws) { }
            ~CountingFunctor () override { Deletions.Increment(); }

            void operator() () override
            {
                Runs.Increment();
                if (Throws)
                    throw std::runtime_error ("functor failed");
            }

        private:
            SharedVal<int>& Runs;
            SharedVal<int>& Deletions;
            bool Throws;
        };
    }

    TEST (ThreadStressTest, FunctorThreadsStartedFromSeveralThreads)
    {
        const int starters = 4;
        const int threadsPerStarter = 32;
        SharedVal<int> runs (0), deletions (0);

        RunThreads (starters, [&] (int starter) {
            std::vector<SharedPtr<Thread> > threads;
            for (int i = 0; i < threadsPerStarter; ++i)
            {
                threads.push_back (SharedPtr<Thread> (new Thread));
                threads.back()->Start (new CountingFunctor (runs, deletions, (starter + i) % 3 == 0));
            }
            for (const SharedPtr<Thread>& thread : threads)
                thread->Join();
        });

        EXPECT_EQ (starters * threadsPerStarter, runs.Get());
        EXPECT_EQ (starters * threadsPerStarter, deletions.Get());
    }

    TEST (EventStressTest, RaisesConnectsAndDisconnectsFromSeveralThreads)
    {
        // The handlers of one event never run at the same time: their
        // counters are plain integers, which the event's mutex alone guards.
        // A raise that let two handlers overlap shows as a race here.
        struct Handler
        {
            int Calls = 0;
            int Inside = 0;
            int Overlaps = 0;
            int WrongArguments = 0;

            void OnEvent (EventArgs& args)
            {
                if (Inside++ != 0)
                    ++Overlaps;
                ++Calls;

                ExceptionEventArgs* exceptionArgs = dynamic_cast<ExceptionEventArgs*> (&args);
                if (!exceptionArgs || !dynamic_cast<const std::runtime_error*> (&exceptionArgs->ReportedException))
                    ++WrongArguments;
                --Inside;
            }
        };

        const int raisers = 4;
        const int raisesPerRaiser = 2000;
        const int churners = 2;
        const int churnRounds = 500;

        Event event;
        Handler permanent;
        event.Connect (EventConnector<Handler> (&permanent, &Handler::OnEvent));
        std::vector<Handler> transient (churners);
        std::atomic<int> raisersLeft (raisers);

        RunThreads (raisers + churners, [&] (int index) {
            if (index < raisers)
            {
                std::runtime_error reported ("reported");
                for (int i = 0; i < raisesPerRaiser; ++i)
                {
                    ExceptionEventArgs args (reported);
                    event.Raise (args);
                }
                --raisersLeft;
                return;
            }

            Handler& handler = transient[index - raisers];
            for (int round = 0; round < churnRounds || raisersLeft > 0; ++round)
            {
                event.Connect (EventConnector<Handler> (&handler, &Handler::OnEvent));
                event.Connect (EventConnector<Handler> (&handler, &Handler::OnEvent));
                std::this_thread::yield();
                event.Disconnect (&handler);
            }
        });

        EXPECT_EQ (raisers * raisesPerRaiser, permanent.Calls);
        EXPECT_EQ (0, permanent.Overlaps);
        EXPECT_EQ (0, permanent.WrongArguments);
        std::vector<int> transientCalls;
        for (const Handler& handler : transient)
        {
            EXPECT_EQ (0, handler.Overlaps);
            EXPECT_EQ (0, handler.WrongArguments);
            transientCalls.push_back (handler.Calls);
        }

        // Every transient handler is disconnected: only the permanent one remains.
        std::runtime_error reported ("reported");
        ExceptionEventArgs args (reported);
        event.Raise (args);
        EXPECT_EQ (raisers * raisesPerRaiser + 1, permanent.Calls);
        for (size_t i = 0; i < transient.size(); ++i)
            EXPECT_EQ (transientCalls[i], transient[i].Calls);
    }

    TEST (PlatformSelfTestStressTest, PassesRunAfterRunOnALoadedMachine)
    {
        // A wake-up signal left pending by one run lets a thread of the next
        // run return before the others have started; on a busy machine that
        // happens within a few runs.
        Load load (2 * std::max (1u, std::thread::hardware_concurrency()));
        for (int run = 0; run < 20; ++run)
        {
            SCOPED_TRACE (run);
            ASSERT_TRUE (PlatformSelfTest::TestAll());
        }
    }
}
