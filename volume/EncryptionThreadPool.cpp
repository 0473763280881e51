/*
 * Spreads sector encryption and decryption over worker threads. DoWork cuts a request into
 * fragments, queues it on an intrusive list and wakes idle workers. It then works on fragments
 * itself until none is left untaken, and waits for the rest. Workers take fragments from the head
 * request under QueueMutex, report each finished one under the same lock, and sleep on their own
 * wake event when the queue is empty. Start launches the workers and opens the pool; Stop closes
 * it, wakes the idle workers and joins them all once the queue has drained.
 */
#include "volume/EncryptionThreadPool.h"

#include <sched.h>

#include <algorithm>

#include "platform/ExceptionBoundary.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemLog.h"
#include "volume/EncryptionMode.h"

namespace Varnholde
{
    std::atomic<bool> EncryptionThreadPool::Running (false);
    std::atomic<size_t> EncryptionThreadPool::RunningRequestCount (0);
    std::list<SharedPtr<Thread> > EncryptionThreadPool::RunningThreads;

    Mutex EncryptionThreadPool::QueueMutex;
    bool EncryptionThreadPool::AcceptingWork = false;
    bool EncryptionThreadPool::StopPending = false;
    size_t EncryptionThreadPool::ThreadCount = 0;
    EncryptionThreadPool::Request* EncryptionThreadPool::QueueHead = nullptr;
    EncryptionThreadPool::Request* EncryptionThreadPool::QueueTail = nullptr;
    // A worker pushes itself only just before it waits, and is popped by whoever signals it. It is
    // therefore on this stack at most once, and MaxThreadCount slots hold every worker.
    size_t EncryptionThreadPool::IdleWorkers[EncryptionThreadPool::MaxThreadCount];
    size_t EncryptionThreadPool::IdleWorkerCount = 0;

    SyncEvent EncryptionThreadPool::WorkerWakeEvents[EncryptionThreadPool::MaxThreadCount];

    namespace
    {
        // Counts a request as running for as long as it is in DoWork.
        class RunningRequest
        {
        public:
            // fetch_add returns the count from before this request, so OthersRunning is the number
            // of requests already in DoWork.
            explicit RunningRequest (std::atomic<size_t>& count) : Count (count), OthersRunning (count.fetch_add (1)) { }
            RunningRequest (const RunningRequest&) = delete;
            RunningRequest& operator= (const RunningRequest&) = delete;
            ~RunningRequest () { Count.fetch_sub (1); }

            std::atomic<size_t>& Count;
            const size_t OthersRunning;
        };
    }

    void EncryptionThreadPool::DoWork (WorkType::Enum type, const EncryptionMode* mode, byte* data, uint64 startUnitNo, uint64 unitCount, size_t sectorSize)
    {
        if (type != WorkType::EncryptDataUnits && type != WorkType::DecryptDataUnits)
            throw ParameterIncorrect (SRC_POS);

        if (unitCount == 0)
            return;

        if (!Running.load())
        {
            RunSectors (type, mode, data, startUnitNo, unitCount, sectorSize);
            return;
        }

        const RunningRequest running (RunningRequestCount);
        // Rounded up: 512-byte sectors need 16384 / 512 = 32 units per fragment, and 5000-byte
        // sectors need ceil(16384 / 5000) = 4.
        const uint64 minUnitsPerFragment = (MinFragmentSize + sectorSize - 1) / sectorSize;

        Request request (type, mode, data, startUnitNo, sectorSize);
        size_t wokenWorkers[MaxThreadCount];
        size_t wokenWorkerCount = 0;
        {
            ScopeLock lock (QueueMutex);

            // A pool that is stopping takes nothing new: its workers may
            // already have gone.
            if (AcceptingWork)
            {
                // Processors are split evenly among running requests: 8 threads and one other
                // request give this one 8 / 2 = 4.
                const size_t threadShare = ThreadCount / (running.OthersRunning + 1);
                // Example: a share of 8 allows 32 fragments, but 1000 units of 512 bytes allow
                // only 1000 / 32 = 31, so 31 are cut.
                const uint64 fragmentCount = std::min<uint64> (threadShare * FragmentsPerThread, unitCount / minUnitsPerFragment);
                // A share of one thread or a single fragment does not get queued; the request
                // stays uncut and runs below in the caller.
                if (threadShare > 1 && fragmentCount > 1)
                {
                    CutIntoFragments (request, unitCount, static_cast<size_t> (fragmentCount));
                    Enqueue (request);

                    // Minus one because the caller itself works on the request; workers are popped
                    // from the top, so the most recently idle ones come first.
                    const size_t neededWorkers = std::min<size_t> (threadShare, request.FragmentCount) - 1;
                    while (wokenWorkerCount < neededWorkers && IdleWorkerCount > 0)
                        wokenWorkers[wokenWorkerCount++] = IdleWorkers[--IdleWorkerCount];
                }
            }
        }

        // FragmentCount is still 1 when the pool is not accepting work or the request was not cut;
        // nothing was queued, so no worker can see this request.
        if (request.FragmentCount == 1)
        {
            RunSectors (type, mode, data, startUnitNo, unitCount, sectorSize);
            return;
        }

        // Signalled after the lock is released; each of these workers was popped from the idle
        // stack above, so it gets exactly one signal.
        for (size_t i = 0; i < wokenWorkerCount; ++i)
            WorkerWakeEvents[wokenWorkers[i]].Signal();

        // The caller takes what the workers have not reached yet. The
        // worker that finishes the last fragment signals under the queue
        // lock: once the caller holds it and sees every fragment finished,
        // no worker touches the request any more.
        std::unique_ptr<Exception> failure;
        bool allFinished = false;
        size_t fragment = 0;
        for (;;)
        {
            RunFragment (request, fragment);

            ScopeLock lock (QueueMutex);
            // The caller counts its fragments directly rather than through FinishFragment. If it
            // finishes the last one, it sees that here without waiting, because Finished is
            // signalled only by a worker.
            ++request.FinishedFragmentCount;
            if (request.TakenFragmentCount < request.FragmentCount)
            {
                fragment = TakeFragment (request);
                continue;
            }

            allFinished = request.FinishedFragmentCount == request.FragmentCount;
            if (allFinished)
                failure.swap (request.Failure);
            break;
        }

        while (!allFinished)
        {
            // The count is read again under the lock; only when it is complete may the request
            // leave the caller's stack.
            request.Finished.Wait();

            ScopeLock lock (QueueMutex);
            allFinished = request.FinishedFragmentCount == request.FragmentCount;
            if (allFinished)
                failure.swap (request.Failure);
        }

        if (failure)
            failure->Throw();
    }

    void EncryptionThreadPool::CutIntoFragments (Request& request, uint64 unitCount, size_t fragmentCount)
    {
        request.FragmentCount = fragmentCount;
        // 1000 units in 31 fragments give 32 units each with 1000 % 31 = 8 left over, so the first
        // 8 fragments get 33 units: 8 * 33 + 23 * 32 = 1000.
        request.UnitsPerFragment = unitCount / fragmentCount;
        request.LongerFragmentCount = unitCount % fragmentCount;
    }

    void EncryptionThreadPool::Enqueue (Request& request)
    {
        request.Previous = QueueTail;
        request.Next = nullptr;
        if (QueueTail)
            QueueTail->Next = &request;
        else
            QueueHead = &request;
        QueueTail = &request;
    }

    void EncryptionThreadPool::RemoveFromQueue (Request& request)
    {
        if (request.Previous)
            request.Previous->Next = request.Next;
        else
            QueueHead = request.Next;

        if (request.Next)
            request.Next->Previous = request.Previous;
        else
            QueueTail = request.Previous;

        request.Previous = request.Next = nullptr;
    }

    size_t EncryptionThreadPool::TakeFragment (Request& request)
    {
        // Fragments are handed out in order. Unqueuing the request once its last fragment is taken
        // means every queued request, including the head, still has a fragment to give.
        const size_t fragment = request.TakenFragmentCount++;
        if (request.TakenFragmentCount == request.FragmentCount)
            RemoveFromQueue (request);
        return fragment;
    }

    void EncryptionThreadPool::RunFragment (Request& request, size_t fragment)
    {
        // Longer fragments come first, so fragment f starts after f regular fragments plus one
        // extra unit for each longer fragment before it. With 32 units and 8 longer fragments,
        // fragment 10 starts at 10 * 32 + 8 = 328.
        const uint64 firstUnit = fragment * request.UnitsPerFragment + std::min<uint64> (fragment, request.LongerFragmentCount);
        const uint64 unitCount = request.UnitsPerFragment + (fragment < request.LongerFragmentCount ? 1 : 0);

        try
        {
            RunSectors (request.Type, request.Mode, request.Data + firstUnit * request.SectorSize,
                request.StartUnitNo + firstUnit, unitCount, request.SectorSize);
        }
        catch (...)
        {
            // Captured outside the lock. The swap stores this error and hands any earlier one to
            // the local, which destroys it, so the fragment that fails last decides what the
            // caller throws.
            std::unique_ptr<Exception> failure (ExceptionBoundary::CaptureCurrent (SRC_POS));

            ScopeLock lock (QueueMutex);
            request.Failure.swap (failure);
        }
    }

    void EncryptionThreadPool::RunSectors (WorkType::Enum type, const EncryptionMode* mode, byte* data, uint64 startUnitNo, uint64 unitCount, size_t sectorSize)
    {
        if (type == WorkType::EncryptDataUnits)
            mode->EncryptSectorsSingleThread (data, startUnitNo, unitCount, sectorSize);
        else
            mode->DecryptSectorsSingleThread (data, startUnitNo, unitCount, sectorSize);
    }

    void EncryptionThreadPool::FinishFragment (Request& request)
    {
        // After the signal for the last fragment, the caller may return and free the request, so a
        // worker must not touch it afterwards.
        if (++request.FinishedFragmentCount == request.FragmentCount)
            request.Finished.Signal();
    }

    size_t EncryptionThreadPool::UsableProcessorCount ()
    {
        cpu_set_t processors;
        CPU_ZERO (&processors);
        if (sched_getaffinity (0, sizeof (processors), &processors) != 0)
            return 0;
        return static_cast<size_t> (CPU_COUNT (&processors));
    }

    void EncryptionThreadPool::Start ()
    {
        if (Running.load())
            return;

        const size_t processorCount = UsableProcessorCount();
        if (processorCount <= 1)
            return;

        const size_t targetThreadCount = std::min (processorCount, MaxThreadCount);

        // Requests queued before the last stop may still be in the queue:
        // their callers finish them, and the new workers may help.
        {
            ScopeLock lock (QueueMutex);
            // Cleared before any worker starts; otherwise a new worker finding the queue empty
            // would end at once.
            StopPending = false;
        }

        struct ThreadFunctor : public Functor
        {
            explicit ThreadFunctor (size_t worker) : Worker (worker) { }

            void operator() () override
            {
                WorkThreadProc (Worker);
            }

            const size_t Worker;
        };

        size_t startedThreadCount = 0;
        try
        {
            while (startedThreadCount < targetThreadCount)
            {
                SharedPtr<Thread> thread (new Thread);
                thread->Start (new ThreadFunctor (startedThreadCount));
                RunningThreads.push_back (thread);
                ++startedThreadCount;
            }
        }
        catch (...)
        {
            // Set so that Stop does not return early. Stop then wakes and joins the workers
            // already started and clears Running before the error is rethrown.
            Running.store (true);
            try
            {
                Stop();
            }
            catch (...)
            {
            }
            throw;
        }

        {
            ScopeLock lock (QueueMutex);
            ThreadCount = startedThreadCount;
            AcceptingWork = true;
        }

        Running.store (true);
    }

    void EncryptionThreadPool::Stop ()
    {
        if (!Running.load())
            return;

        // Requests queued before this point are finished by their callers
        // and by the workers (they leave only when no fragment is left to
        // take); later ones run in their callers' threads.
        size_t idleWorkers[MaxThreadCount];
        size_t idleWorkerCount;
        {
            ScopeLock lock (QueueMutex);
            AcceptingWork = false;
            StopPending = true;

            idleWorkerCount = IdleWorkerCount;
            std::copy (IdleWorkers, IdleWorkers + IdleWorkerCount, idleWorkers);
            // Emptied under the lock so that DoWork cannot also pop these workers and signal them
            // a second time.
            IdleWorkerCount = 0;
        }

        // Busy workers see the stop as they come for their next fragment.
        for (size_t i = 0; i < idleWorkerCount; ++i)
            WorkerWakeEvents[idleWorkers[i]].Signal();

        std::list<SharedPtr<Thread> > threads = RunningThreads;
        for (const SharedPtr<Thread>& thread : threads)
            thread->Join();

        RunningThreads.clear();
        {
            ScopeLock lock (QueueMutex);
            ThreadCount = 0;
        }

        Running.store (false);
    }

    void EncryptionThreadPool::WorkThreadProc (size_t worker)
    {
        try
        {
            // Finishing one fragment and taking the next go under one lock.
            Request* finishedRequest = nullptr;
            for (;;)
            {
                Request* request = nullptr;
                size_t fragment = 0;
                {
                    ScopeLock lock (QueueMutex);
                    // The report of the previous fragment comes before taking a new one, and
                    // nothing reads finishedRequest after it, since the caller may free the
                    // request once it is reported.
                    if (finishedRequest)
                        FinishFragment (*finishedRequest);
                    finishedRequest = nullptr;

                    if (QueueHead)
                    {
                        request = QueueHead;
                        fragment = TakeFragment (*request);
                    }
                    else
                    {
                        // The worker leaves only when the queue is empty, so requests queued
                        // before Stop keep getting help until all their fragments are taken.
                        if (StopPending)
                            return;
                        IdleWorkers[IdleWorkerCount++] = worker;
                    }
                }

                if (!request)
                {
                    // Whoever took this worker off the idle list signals it
                    // once, before or after it starts to wait.
                    WorkerWakeEvents[worker].Wait();
                    continue;
                }

                RunFragment (*request, fragment);
                finishedRequest = request;
            }
        }
        catch (std::exception& e)
        {
            try
            {
                SystemLog::WriteException (e);
            }
            catch (...)
            {
            }
        }
        catch (...)
        {
            try
            {
                SystemLog::WriteException (UnknownException (SRC_POS));
            }
            catch (...)
            {
            }
        }
    }

    namespace
    {
        // Destroyed before the events it stops (defined after them): a
        // program that ends without stopping the pool does not destroy
        // events its workers still wait on.
        struct PoolShutdown
        {
            ~PoolShutdown ()
            {
                try
                {
                    EncryptionThreadPool::Stop();
                }
                catch (...)
                {
                }
            }
        };

        PoolShutdown StopPoolAtExit;
    }
}
