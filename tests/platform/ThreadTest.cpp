/*
 * Tests Thread: starting a C procedure with its parameter, or a heap Functor that the thread
 * deletes after running it; joining; detaching; the stack size a new thread gets; the errors
 * reported by a failed start or join; and Sleep's timing. Every result a worker writes goes into
 * an object owned by the test, which reads it only after a Join or a SyncEvent wait.
 * ThreadDefaultsTest saves the process's default pthread attributes before each test and restores
 * them afterwards, because SetDefaultStackSize changes them for every thread created later.
 * InspectableThread exposes the pthread handle, so tests can signal or join a thread directly.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "platform/SyncEvent.h"
#include "platform/SystemException.h"
#include "platform/Thread.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        // Reports what became of it: run on which thread, deleted or not.
        // The flags are read only after a join, which orders the accesses.
        struct FunctorRecord
        {
            bool Ran = false;
            bool Deleted = false;
            // Value-initialised; it is compared only after Ran shows the functor ran.
            pthread_t RunningThread = pthread_t();
        };

        class RecordingFunctor : public Functor
        {
        public:
            enum class Ending { Return, ThrowException, ThrowStandard, ThrowOther };

            // Holds a reference, so the record has to outlive the thread; each test keeps it on
            // the stack until after Join.
            RecordingFunctor (FunctorRecord& record, Ending ending = Ending::Return) : Record (record), End (ending) { }
            // Setting the flag in the destructor lets a test see that Thread deleted the functor.
            ~RecordingFunctor () override { Record.Deleted = true; }

            void operator() () override
            {
                Record.Ran = true;
                Record.RunningThread = pthread_self();
                // The chosen ending decides what leaves operator(): nothing, a library exception,
                // a standard exception, or an int that derives from no exception class.
                switch (End)
                {
                case Ending::Return:         return;
                case Ending::ThrowException: throw ParameterIncorrect (SRC_POS);
                case Ending::ThrowStandard:  throw std::runtime_error ("functor failed");
                case Ending::ThrowOther:     throw 17;
                }
            }

        private:
            FunctorRecord& Record;
            Ending End;
        };

        // Exposes the handle, so that a thread can be joined after its Thread
        // object is gone.
        class InspectableThread : public Thread
        {
        public:
            // SystemHandle is reachable from a derived class, so this accessor needs no change to
            // Thread.
            pthread_t GetHandle () const { return SystemHandle; }
        };

        // Runs as a thread procedure; pthread_getattr_np reads the stack size of the running
        // thread into the size_t the caller passed, which is read after Join.
        void* StoreOwnStackSize (void* result)
        {
            pthread_attr_t attributes;
            pthread_getattr_np (pthread_self(), &attributes);
            pthread_attr_getstacksize (&attributes, static_cast<size_t*> (result));
            pthread_attr_destroy (&attributes);
            return nullptr;
        }

        void* DoNothing (void*)
        {
            return nullptr;
        }

        // Tests that change the process's default thread attributes put them
        // back when they end.
        class ThreadDefaultsTest : public ::testing::Test
        {
        protected:
            void SetUp () override
            {
                // A fatal failure in SetUp skips the test body, so no test runs without a saved
                // copy to restore.
                ASSERT_EQ (0, pthread_getattr_default_np (&SavedDefaults));
            }

            void TearDown () override
            {
                EXPECT_EQ (0, pthread_setattr_default_np (&SavedDefaults));
                pthread_attr_destroy (&SavedDefaults);
            }

            // An ASSERT failure here returns only from this helper; the calling test goes on
            // running.
            static void SetDefaultStackSize (size_t size)
            {
                pthread_attr_t attributes;
                ASSERT_EQ (0, pthread_attr_init (&attributes));
                ASSERT_EQ (0, pthread_attr_setstacksize (&attributes, size));
                // Changes the process defaults, so every later thread creation that starts from
                // them is affected.
                ASSERT_EQ (0, pthread_setattr_default_np (&attributes));
                pthread_attr_destroy (&attributes);
            }

            pthread_attr_t SavedDefaults;
        };
    }

    TEST (ThreadTest, ProcedureRunsWithItsParameterAndJoinWaitsForIt)
    {
        struct Local
        {
            static void* Procedure (void* parameter)
            {
                // The delay means that a Join returning too early would leave value at 0.
                Thread::Sleep (20);
                *static_cast<int*> (parameter) = 42;
                return parameter;
            }
        };

        int value = 0;
        Thread thread;
        thread.Start (&Local::Procedure, &value);
        thread.Join();
        EXPECT_EQ (42, value);
    }

    TEST (ThreadTest, FunctorRunsOnTheNewThreadAndIsDeletedWhateverItThrows)
    {
        const RecordingFunctor::Ending endings[] = {
            RecordingFunctor::Ending::Return,
            RecordingFunctor::Ending::ThrowException,
            RecordingFunctor::Ending::ThrowStandard,
            RecordingFunctor::Ending::ThrowOther,
        };

        for (RecordingFunctor::Ending ending : endings)
        {
            SCOPED_TRACE (static_cast<int> (ending));
            FunctorRecord record;
            Thread thread;
            // The thread takes ownership of the heap functor; Join must not pass on whatever the
            // functor threw.
            thread.Start (new RecordingFunctor (record, ending));
            EXPECT_NO_THROW (thread.Join());

            EXPECT_TRUE (record.Ran);
            EXPECT_TRUE (record.Deleted);
            // The functor must have run on the new thread, not on the one that called Start.
            EXPECT_FALSE (pthread_equal (record.RunningThread, pthread_self()));
        }
    }

    TEST_F (ThreadDefaultsTest, StackIsRaisedToTheMinimumAndALargerDefaultKept)
    {
        // The size a thread reports for its own stack may include a guard
        // page or rounding, so it is bracketed rather than compared exactly.
        struct { size_t Default; size_t AtLeast; size_t Below; } cases[] = {
            { 256 * 1024, Thread::MinThreadStackSize, 2 * Thread::MinThreadStackSize },
            { Thread::MinThreadStackSize, Thread::MinThreadStackSize, 2 * Thread::MinThreadStackSize },
            { 8 * 1024 * 1024, 8 * 1024 * 1024, 9 * 1024 * 1024 },
        };

        // A 256 KiB default must come out between the minimum and twice the minimum, which means
        // it was raised. The minimum itself and a default of 8 MiB are kept as they are.
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.Default);
            SetDefaultStackSize (c.Default);

            size_t stackSize = 0;
            Thread thread;
            thread.Start (&StoreOwnStackSize, &stackSize);
            thread.Join();

            EXPECT_GE (stackSize, c.AtLeast);
            EXPECT_LT (stackSize, c.Below);
        }
    }

    TEST_F (ThreadDefaultsTest, FailedStartDeletesTheFunctorAndReportsTheError)
    {
        // No address space holds a stack of this size: creating the thread
        // fails as when the system runs out of threads.
        SetDefaultStackSize (size_t (1) << 46);

        FunctorRecord record;
        Thread thread;
        try
        {
            // Start must throw, and it must delete the functor it was given even though no thread
            // exists to run it.
            thread.Start (new RecordingFunctor (record));
            ADD_FAILURE() << "the thread started";
        }
        catch (const SystemException& e)
        {
            EXPECT_PRED_FORMAT2 (IsSourcePositionOf, e.what(), "Varnholde::Thread::Start");
            // EAGAIN is the number pthread thread creation reports when it cannot get resources.
            EXPECT_EQ (EAGAIN, e.GetErrorCode());
        }
        EXPECT_FALSE (record.Ran);
        EXPECT_TRUE (record.Deleted) << "the functor of a thread that never started was leaked";

        // The huge default still holds, so the same Thread object fails again with a plain
        // procedure.
        EXPECT_THROW_AT (thread.Start (&DoNothing, nullptr), SystemException, "Varnholde::Thread::Start");
    }

    TEST (ThreadTest, FailedJoinReportsThePthreadError)
    {
#if defined (__SANITIZE_THREAD__)
        GTEST_SKIP() << "ThreadSanitizer forgets a thread that tried to join itself, and then fails the join that ends it";
#endif
        // A thread that joins itself: pthread_join refuses with EDEADLK.
        struct SelfJoin
        {
            // The worker joins its own Thread object.
            Thread Worker;
            SyncEvent Started;
            SyncEvent Tried;
            int64 ErrorCode = 0;
            std::string Message;

            static void* Procedure (void* parameter)
            {
                SelfJoin* self = static_cast<SelfJoin*> (parameter);
                self->Started.Wait();   // until Start has stored the handle
                try
                {
                    // pthread_join on the calling thread fails with EDEADLK; Join is expected to
                    // throw it as a SystemException.
                    self->Worker.Join();
                }
                catch (const SystemException& e)
                {
                    self->ErrorCode = e.GetErrorCode();
                    // what() is copied, since the exception is gone once the catch block ends.
                    self->Message = e.what();
                }
                self->Tried.Signal();
                return nullptr;
            }
        } selfJoin;

        selfJoin.Worker.Start (&SelfJoin::Procedure, &selfJoin);
        // Signalled only after Start has returned, so the worker cannot reach Join before its
        // handle is stored.
        selfJoin.Started.Signal();
        // Two joins of one thread at the same time are undefined: the
        // test's own waits until the thread's attempt is over.
        selfJoin.Tried.Wait();
        // The worker has returned or is about to, so this join reaps it and lets the test end
        // without a leaked thread.
        selfJoin.Worker.Join();

        EXPECT_EQ (EDEADLK, selfJoin.ErrorCode);
        EXPECT_PRED_FORMAT2 (IsSourcePositionOf, selfJoin.Message, "Varnholde::Thread::Join");
    }

    TEST (ThreadTest, ThreadRunsOnAfterItsObjectIsDestroyed)
    {
        struct Gate
        {
            SyncEvent Open;
            SyncEvent Passed;
        } gate;

        class WaitingFunctor : public Functor
        {
        public:
            explicit WaitingFunctor (Gate& gate) : WaitGate (gate) { }
            void operator() () override
            {
                WaitGate.Open.Wait();
                WaitGate.Passed.Signal();
            }

        private:
            Gate& WaitGate;
        };

        // The gate stays shut until the Thread object is gone, so a destructor that joined would
        // hang here. The join at the end succeeds only if the destructor also left the thread
        // joinable.
        pthread_t handle;
        {
            InspectableThread thread;
            thread.Start (new WaitingFunctor (gate));
            handle = thread.GetHandle();
        }

        gate.Open.Signal();
        // Passing the gate shows the thread ran on after its object was destroyed.
        gate.Passed.Wait();
        EXPECT_EQ (0, pthread_join (handle, nullptr));
    }

    // A detached thread runs to its end without anyone joining it
    // (ThreadSanitizer reports a thread neither joined nor detached as leaked).
    TEST (ThreadTest, DetachedThreadRunsToItsEnd)
    {
        SyncEvent passed;
        Thread thread;
        // A lambda without captures converts to the void* (*)(void*) procedure type.
        thread.Start ([] (void* parameter) -> void* {
            static_cast<SyncEvent*> (parameter)->Signal();
            return nullptr;
        }, &passed);
        EXPECT_NO_THROW (thread.Detach());
        // The wait keeps passed alive until the detached thread has signalled it.
        passed.Wait();
    }

    TEST (ThreadTest, SleepLastsAtLeastItsTime)
    {
        // Only the lower bound is certain: a loaded machine may sleep longer.
        for (int milliSeconds : { 1, 20, 1000 })
        {
            // steady_clock cannot jump, unlike the system clock, so the measured intervals are
            // true durations.
            auto start = std::chrono::steady_clock::now();
            Thread::Sleep (milliSeconds);
            auto elapsed = std::chrono::steady_clock::now() - start;
            EXPECT_GE (elapsed, std::chrono::milliseconds (milliSeconds));
        }

        // Would hang until the test's time-out if taken as a huge unsigned time.
        Thread::Sleep (0);
        // Neither call may block: zero and negative times both return at once.
        Thread::Sleep (-5);
    }

    TEST (ThreadTest, SignalsDoNotCutASleepShort)
    {
        // Flags are left at zero, without SA_RESTART, and the empty handler means a signal does
        // nothing but interrupt a blocking call.
        struct sigaction action = {};
        action.sa_handler = [] (int) { };
        sigemptyset (&action.sa_mask);
        struct sigaction previous;
        // The earlier handler is kept and restored after the thread is joined.
        ASSERT_EQ (0, sigaction (SIGUSR1, &action, &previous));

        struct Sleeper
        {
            // Done is polled by the main thread while the worker writes it, hence the atomic;
            // Elapsed is written before Done and read only after Join.
            std::atomic<bool> Done { false };
            std::chrono::steady_clock::duration Elapsed {};

            static void* Procedure (void* parameter)
            {
                Sleeper* sleeper = static_cast<Sleeper*> (parameter);
                auto start = std::chrono::steady_clock::now();
                Thread::Sleep (300);
                sleeper->Elapsed = std::chrono::steady_clock::now() - start;
                sleeper->Done = true;
                return nullptr;
            }
        } sleeper;

        InspectableThread thread;
        thread.Start (&Sleeper::Procedure, &sleeper);
        // A signal every 5 ms gives roughly 60 signals during the 300 ms sleep, so the sleep is
        // cut into many times and must resume each time.
        while (!sleeper.Done)
        {
            // pthread_kill sends the signal to the worker alone, so only its sleep is interrupted.
            pthread_kill (thread.GetHandle(), SIGUSR1);
            Thread::Sleep (5);
        }
        thread.Join();
        sigaction (SIGUSR1, &previous, nullptr);

        // The whole 300 ms must have passed despite the interruptions.
        EXPECT_GE (sleeper.Elapsed, std::chrono::milliseconds (300));
    }
}
