#include "volume/EncryptionThreadPool.h"

#include <unistd.h>

#include "platform/ExceptionBoundary.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemLog.h"
#include "volume/EncryptionMode.h"

namespace Varnholde
{
    std::atomic<bool> EncryptionThreadPool::Running (false);
    std::atomic<bool> EncryptionThreadPool::StopPending (false);
    std::list<SharedPtr<Thread> > EncryptionThreadPool::RunningThreads;

    Mutex EncryptionThreadPool::EnqueueMutex;
    bool EncryptionThreadPool::AcceptingWork = false;
    size_t EncryptionThreadPool::ThreadCount = 0;
    size_t EncryptionThreadPool::EnqueuePosition = 0;

    Mutex EncryptionThreadPool::DequeueMutex;
    size_t EncryptionThreadPool::DequeuePosition = 0;

    EncryptionThreadPool::WorkItem EncryptionThreadPool::WorkItemQueue[EncryptionThreadPool::QueueSize];
    SyncEvent EncryptionThreadPool::WorkItemReadyEvent;
    SyncEvent EncryptionThreadPool::WorkItemFreedEvent;

    void EncryptionThreadPool::DoWork (WorkType::Enum type, const EncryptionMode* mode, byte* data, uint64 startUnitNo, uint64 unitCount, size_t sectorSize)
    {
        if (unitCount == 0)
            return;

        WorkItem* firstFragment = nullptr;

        if (Running.load() && unitCount > 1)
        {
            ScopeLock lock (EnqueueMutex);

            // A pool that is stopping takes nothing new: its workers may
            // already have gone.
            if (AcceptingWork)
            {
                uint64 fragmentCount = unitCount;
                uint64 unitsPerFragment = 1;
                uint64 longerFragmentCount = 0;

                if (unitCount > ThreadCount)
                {
                    fragmentCount = ThreadCount;
                    unitsPerFragment = unitCount / ThreadCount;
                    longerFragmentCount = unitCount % ThreadCount;
                }

                firstFragment = &WorkItemQueue[EnqueuePosition];
                WaitUntilFree (*firstFragment);
                firstFragment->OutstandingFragmentCount.Set (static_cast<size_t> (fragmentCount));
                {
                    ScopeLock exceptionLock (firstFragment->ItemExceptionMutex);
                    firstFragment->ItemException.reset();
                }

                for (uint64 fragment = 0; fragment < fragmentCount; ++fragment)
                {
                    WorkItem& item = WorkItemQueue[EnqueuePosition];
                    EnqueuePosition = (EnqueuePosition + 1) % QueueSize;
                    WaitUntilFree (item);

                    item.Type = type;
                    item.FirstFragment = firstFragment;
                    item.UnitCount = unitsPerFragment + (fragment < longerFragmentCount ? 1 : 0);
                    item.Mode = mode;
                    item.StartUnitNo = startUnitNo;
                    item.Data = data;
                    item.SectorSize = sectorSize;

                    data += item.UnitCount * sectorSize;
                    startUnitNo += item.UnitCount;

                    item.ItemState.Set (WorkItem::State::Ready);
                    WorkItemReadyEvent.Signal();
                }
            }
        }

        if (!firstFragment)
        {
            switch (type)
            {
            case WorkType::EncryptDataUnits:
                mode->EncryptSectorsSingleThread (data, startUnitNo, unitCount, sectorSize);
                return;

            case WorkType::DecryptDataUnits:
                mode->DecryptSectorsSingleThread (data, startUnitNo, unitCount, sectorSize);
                return;

            default:
                throw ParameterIncorrect (SRC_POS);
            }
        }

        firstFragment->ItemCompletedEvent.Wait();

        std::unique_ptr<Exception> fragmentException;
        {
            ScopeLock exceptionLock (firstFragment->ItemExceptionMutex);
            fragmentException.swap (firstFragment->ItemException);
        }

        firstFragment->ItemState.Set (WorkItem::State::Free);
        WorkItemFreedEvent.Signal();

        if (fragmentException)
            fragmentException->Throw();
    }

    void EncryptionThreadPool::Start ()
    {
        if (Running.load())
            return;

        const long processorCount = sysconf (_SC_NPROCESSORS_ONLN);
        if (processorCount <= 1)
            return;

        const size_t targetThreadCount = static_cast<size_t> (processorCount) < MaxThreadCount ? static_cast<size_t> (processorCount) : MaxThreadCount;

        // The ring is taken over as the last stop left it: that stop let the
        // workers finish every queued item, so none is ready and the two
        // positions meet, while the first item of a request may still be held
        // by its caller, who frees it once it has taken the outcome. Setting
        // the items free here would hand such an item to a new request.
        {
            ScopeLock enqueueLock (EnqueueMutex);
            ScopeLock dequeueLock (DequeueMutex);
            StopPending.store (false);
        }

        struct ThreadFunctor : public Functor
        {
            void operator() () override
            {
                WorkThreadProc();
            }
        };

        size_t startedThreadCount = 0;
        try
        {
            while (startedThreadCount < targetThreadCount)
            {
                SharedPtr<Thread> thread (new Thread);
                thread->Start (new ThreadFunctor);
                RunningThreads.push_back (thread);
                ++startedThreadCount;
            }
        }
        catch (...)
        {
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
            ScopeLock enqueueLock (EnqueueMutex);
            ThreadCount = startedThreadCount;
            AcceptingWork = true;
        }

        Running.store (true);
    }

    void EncryptionThreadPool::Stop ()
    {
        if (!Running.load())
            return;

        // Requests queued before this point are finished by the workers
        // (they leave only when no ready item is left); later ones run in
        // their callers' threads. Nobody is left waiting for a fragment that
        // no worker will take.
        {
            ScopeLock enqueueLock (EnqueueMutex);
            AcceptingWork = false;
            StopPending.store (true);
        }

        // At most one worker waits for an item (it holds the dequeue mutex);
        // every other one sees the stop as it comes for its next item.
        WorkItemReadyEvent.Signal();

        std::list<SharedPtr<Thread> > threads = RunningThreads;
        for (const SharedPtr<Thread>& thread : threads)
            thread->Join();

        RunningThreads.clear();
        {
            ScopeLock enqueueLock (EnqueueMutex);
            ThreadCount = 0;
        }

        Running.store (false);
    }

    void EncryptionThreadPool::WaitUntilFree (WorkItem& item)
    {
        while (item.ItemState.Get() != WorkItem::State::Free)
            WorkItemFreedEvent.Wait();
    }

    void EncryptionThreadPool::WorkThreadProc ()
    {
        try
        {
            for (;;)
            {
                WorkItem* item;
                {
                    ScopeLock dequeueLock (DequeueMutex);
                    item = &WorkItemQueue[DequeuePosition];

                    while (item->ItemState.Get() != WorkItem::State::Ready)
                    {
                        // Items become ready only before the stop is set, so
                        // one seen after it is the last chance to take them.
                        if (StopPending.load())
                        {
                            if (item->ItemState.Get() == WorkItem::State::Ready)
                                break;
                            return;
                        }

                        WorkItemReadyEvent.Wait();
                    }

                    item->ItemState.Set (WorkItem::State::Busy);
                    DequeuePosition = (DequeuePosition + 1) % QueueSize;
                }

                // Once this item is free a caller may fill it with another
                // request, so the request's first fragment is noted first.
                WorkItem* firstFragment = item->FirstFragment;

                try
                {
                    switch (item->Type)
                    {
                    case WorkType::EncryptDataUnits:
                        item->Mode->EncryptSectorsSingleThread (item->Data, item->StartUnitNo, item->UnitCount, item->SectorSize);
                        break;

                    case WorkType::DecryptDataUnits:
                        item->Mode->DecryptSectorsSingleThread (item->Data, item->StartUnitNo, item->UnitCount, item->SectorSize);
                        break;

                    default:
                        throw ParameterIncorrect (SRC_POS);
                    }
                }
                catch (...)
                {
                    std::unique_ptr<Exception> fragmentException (ExceptionBoundary::CaptureCurrent (SRC_POS));

                    ScopeLock exceptionLock (firstFragment->ItemExceptionMutex);
                    firstFragment->ItemException.swap (fragmentException);
                }

                if (item != firstFragment)
                {
                    item->ItemState.Set (WorkItem::State::Free);
                    WorkItemFreedEvent.Signal();
                }

                if (firstFragment->OutstandingFragmentCount.Decrement() == 0)
                    firstFragment->ItemCompletedEvent.Signal();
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
        // Destroyed before the queue it stops (defined after it): a program
        // that ends without stopping the pool does not destroy events its
        // workers still wait on.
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
