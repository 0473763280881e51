// Threads hammering the mutex, the sync event and the shared pointers. The
// ThreadSanitizer build runs these too: a missing lock shows as a race even
// when the counts happen to come out right.

#include <atomic>
#include <functional>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Mutex.h"
#include "platform/SharedPtr.h"
#include "platform/SyncEvent.h"
#include "tests/support/RunThreads.h"

namespace Varnholde
{
    namespace
    {
        // Eight threads for each RunThreads call and for each group of list walkers below.
        const int ThreadCount = 8;

        // Lets a blocked thread get as far as it can. Used only where a
        // thread must NOT get further: waiting too little can hide a fault
        // but never fails a correct implementation.
        void LetOthersRun ()
        {
            // Fifty milliseconds is enough on an idle machine for a woken thread to set its flag,
            // so a flag still unset afterwards means the thread is still blocked.
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }
    }

    TEST (MutexTest, RecursiveLockIsFreeAfterAsManyUnlocks)
    {
        Mutex mutex;
        // The same thread takes the lock twice. A non-recursive lock would deadlock here, and if
        // the two unlocks left it held, the other thread below would block and the join would hang
        // rather than fail.
        mutex.Lock();
        mutex.Lock();
        mutex.Unlock();
        mutex.Unlock();

        bool locked = false;
        // The check runs on another thread because the owning thread could re-enter a lock it
        // still holds, which would prove nothing.
        std::thread other ([&] { ScopeLock lock (mutex); locked = true; });
        other.join();
        EXPECT_TRUE (locked);
    }

    TEST (MutexTest, ExceptionLeavingAScopeLockUnlocks)
    {
        Mutex mutex;
        try
        {
            ScopeLock lock (mutex);
            // Unwinding from the exception must release both nested guards and bring the count
            // back to zero.
            ScopeLock again (mutex);
            throw std::runtime_error ("leaving");
        }
        catch (const std::runtime_error&)
        {
        }

        bool locked = false;
        std::thread other ([&] { ScopeLock lock (mutex); locked = true; });
        other.join();
        EXPECT_TRUE (locked);
    }

    TEST (MutexTest, GuardsACounter)
    {
        Mutex mutex;
        long counter = 0;
        const int increments = 20000;

        RunThreads (ThreadCount, [&] (int) {
            for (int i = 0; i < increments; ++i)
            {
                ScopeLock lock (mutex);
                // The nested guard exercises re-entry under contention too; counter is a plain
                // long with nothing but this lock guarding it.
                ScopeLock nested (mutex);
                ++counter;
            }
        });

        // 8 threads × 20000 increments = 160000.
        EXPECT_EQ (long (ThreadCount) * increments, counter);
    }

    TEST (SyncEventTest, PendingSignalsAreConsumedByOneWait)
    {
        SyncEvent event;
        event.Signal();
        event.Wait();

        // The test expects two signals sent before any wait to collapse into one pending signal,
        // which the single Wait below consumes.
        event.Signal();
        event.Signal();
        event.Wait();

        std::atomic<bool> returned (false);
        // This Wait must block until the Signal below; returned is atomic because the main thread
        // reads it while the waiter may still be running.
        std::thread waiter ([&] { event.Wait(); returned = true; });
        LetOthersRun();
        EXPECT_FALSE (returned) << "a second Wait consumed a signal that was already used";

        event.Signal();
        waiter.join();
        EXPECT_TRUE (returned);
    }

    TEST (SyncEventTest, OneSignalWakesOneWaiter)
    {
        SyncEvent event;
        std::atomic<int> returned (0);
        std::thread first ([&] { event.Wait(); ++returned; });
        std::thread second ([&] { event.Wait(); ++returned; });
        LetOthersRun();

        event.Signal();
        // Spin until one waiter has passed, then give the other one time to pass as well if a
        // single signal had wrongly released both.
        while (returned.load() == 0)
            std::this_thread::yield();
        LetOthersRun();
        EXPECT_EQ (1, returned.load());

        event.Signal();
        first.join();
        second.join();
        EXPECT_EQ (2, returned.load());
    }

    TEST (SyncEventTest, PingPong)
    {
        SyncEvent ping;
        SyncEvent pong;
        const int rounds = 5000;
        int exchanged = 0;

        std::thread partner ([&] {
            for (int i = 0; i < rounds; ++i)
            {
                // exchanged is a plain int, so the test relies on the ping and pong hand-off to
                // order the partner's increments before the main thread's final read.
                ping.Wait();
                ++exchanged;
                pong.Signal();
            }
        });

        for (int i = 0; i < rounds; ++i)
        {
            ping.Signal();
            // Each round waits for the reply, so at most one ping is ever pending and no signal
            // can be lost by collapsing.
            pong.Wait();
        }
        partner.join();
        EXPECT_EQ (rounds, exchanged);
    }

    namespace
    {
        struct Node
        {
            // Alive counts constructions minus destructions; it is atomic because the last
            // release, and so the destructor, may run on any thread.
            explicit Node (int value) : Value (value) { ++Alive; }
            ~Node () { --Alive; }
            int Value;
            // Each node holds its successor, so freeing one node can free the rest of its list in
            // a chain.
            SharedPtr<Node> Next;
            static std::atomic<int> Alive;
        };
        std::atomic<int> Node::Alive (0);
    }

    TEST (SharedPtrStressTest, CopiesAndReleasesOnManyThreadsDeleteOnce)
    {
        // Alive is static and shared by both SharedPtr tests, so each test starts it from zero.
        Node::Alive = 0;
        {
            SharedPtr<Node> shared (new Node (1));
            RunThreads (ThreadCount, [&shared] (int) {
                SharedPtr<Node> mine;
                for (int i = 0; i < 5000; ++i)
                {
                    // Each iteration copies, assigns and resets handles that share one count, so
                    // eight threads change it at once; a lost update would delete the node early
                    // or never.
                    SharedPtr<Node> copy (shared);
                    mine = copy;
                    SharedPtr<Node> other (mine);
                    other.Reset();
                }
            });
            // All threads have been joined, so only shared still holds the node.
            EXPECT_EQ (1, Node::Alive.load());
        }
        EXPECT_EQ (0, Node::Alive.load());
    }

    // Each thread walks a list whose nodes all threads share, dropping its
    // hold on each node as it moves on (`p = p->Next`); the main thread lets
    // go of the head meanwhile, so the last release of a node happens on
    // whichever thread gets there last.
    TEST (SharedPtrStressTest, WalkingSharedListsWhileOthersLetGo)
    {
        Node::Alive = 0;
        for (int round = 0; round < 20; ++round)
        {
            SharedPtr<Node> head (new Node (0));
            SharedPtr<Node> tail = head;
            // This builds a chain of 200 nodes valued 0 to 199, with tail following the newest
            // node.
            for (int i = 1; i < 200; ++i)
            {
                tail->Next.Reset (new Node (i));
                tail = tail->Next;
            }
            // Without this reset, tail would keep node 199 alive until the end of the round, after
            // the zero check below.
            tail.Reset();

            std::atomic<int> started (0);
            std::vector<std::thread> walkers;
            for (int t = 0; t < ThreadCount; ++t)
            {
                // Each walker's copy is taken before its thread starts, so the list outlives the
                // main thread's release of head.
                SharedPtr<Node> start (head);
                walkers.emplace_back ([start, &started] () mutable {
                    ++started;
                    int expected = 0;
                    while (start)
                    {
                        // The values must run 0, 1, … 199 in order; a node freed under a walker
                        // would show as a wrong value or a crash.
                        EXPECT_EQ (expected++, start->Value);
                        start = start->Next;
                    }
                });
            }
            // Waiting until every walker has started makes the release of head overlap the walks
            // instead of coming before them.
            while (started.load() < ThreadCount)
                std::this_thread::yield();
            head.Reset();

            for (std::thread& walker : walkers)
                walker.join();
            // Every walker ended past the tail holding nothing, and head was reset, so all 200
            // nodes of the round are gone.
            EXPECT_EQ (0, Node::Alive.load());
        }
    }

    TEST (SharedValStressTest, IncrementsAndDecrementsFromManyThreads)
    {
        SharedVal<uint64> value (0);
        std::atomic<int> sawZero (0);

        RunThreads (ThreadCount, [&] (int) {
            for (int i = 0; i < 10000; ++i)
                value.Increment();
        });
        // 8 × 10000 = 80000.
        EXPECT_EQ (uint64 (ThreadCount) * 10000, value.Get());

        RunThreads (ThreadCount, [&] (int) {
            // The test expects Decrement to return the new value, so exactly one of the 80000
            // calls, the one taking the count from 1 to 0, sees zero.
            for (int i = 0; i < 10000; ++i)
                if (value.Decrement() == 0)
                    ++sawZero;
        });
        EXPECT_EQ (0u, value.Get());
        EXPECT_EQ (1, sawZero.load());
    }
}
