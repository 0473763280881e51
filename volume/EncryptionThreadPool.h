#ifndef VARNHOLDE_VOLUME_ENCRYPTIONTHREADPOOL_H
#define VARNHOLDE_VOLUME_ENCRYPTIONTHREADPOOL_H

#include <atomic>
#include <list>
#include <memory>

#include "platform/Exception.h"
#include "platform/Mutex.h"
#include "platform/PlatformBase.h"
#include "platform/SharedPtr.h"
#include "platform/SharedVal.h"
#include "platform/SyncEvent.h"
#include "platform/Thread.h"

namespace Varnholde
{
    class EncryptionMode;

    // Spreads the encryption of a run of sectors over one worker per online
    // processor (at most 32; none on a one-processor machine) and returns
    // when every part is done. Process-wide: start it once, stop it before
    // the process ends. Fork before starting it: a child forked while the
    // pool runs has none of its workers, yet sees it running. Without a
    // running pool, and for single sectors, the caller's thread does the work.
    //
    // A request is cut into at most one fragment per worker; the fragments
    // go into a ring of 64 items in order and the workers take them in the
    // same order. When fragments fail, the caller gets the error of the one
    // that failed last, after all of them are done (the others' data is
    // processed).
    //
    // Start and Stop are called by one controlling thread; DoWork by any
    // number of threads, also while the pool stops: work queued before Stop
    // is finished by the workers, later requests run in their caller's thread.
    class EncryptionThreadPool
    {
    public:
        // A fixed underlying type: a value outside the list is refused by
        // the pool rather than undefined.
        struct WorkType
        {
            enum Enum : int
            {
                EncryptDataUnits = 0,
                DecryptDataUnits
            };
        };

        // The units are sectors: the mode's sector index, count and size.
        static void DoWork (WorkType::Enum type, const EncryptionMode* mode, byte* data, uint64 startUnitNo, uint64 unitCount, size_t sectorSize);
        static bool IsRunning () { return Running.load(); }
        static void Start ();
        static void Stop ();

        static const size_t MaxThreadCount = 32;
        static const size_t QueueSize = 64;

    protected:
        struct WorkItem
        {
            struct State
            {
                enum Enum
                {
                    Free = 0,
                    Ready,
                    Busy
                };
            };

            WorkItem () : ItemState (State::Free), FirstFragment (nullptr), Type (WorkType::EncryptDataUnits), Mode (nullptr),
                Data (nullptr), StartUnitNo (0), UnitCount (0), SectorSize (0) { }
            WorkItem (const WorkItem&) = delete;
            WorkItem& operator= (const WorkItem&) = delete;

            // Used on the first fragment of a request only. Fragments that
            // fail together replace the stored exception one at a time.
            std::unique_ptr<Exception> ItemException;
            Mutex ItemExceptionMutex;
            SyncEvent ItemCompletedEvent;
            SharedVal<size_t> OutstandingFragmentCount;

            // Ready publishes the fields below to the worker that takes the item.
            SharedVal<State::Enum> ItemState;
            WorkItem* FirstFragment;
            WorkType::Enum Type;
            const EncryptionMode* Mode;
            byte* Data;
            uint64 StartUnitNo;
            uint64 UnitCount;
            size_t SectorSize;
        };

        static void WaitUntilFree (WorkItem& item);
        static void WorkThreadProc ();

        static std::atomic<bool> Running;
        // Set by Stop: workers end once no queued item is left.
        static std::atomic<bool> StopPending;
        static std::list<SharedPtr<Thread> > RunningThreads;

        // Guarded by EnqueueMutex, which a caller holds while it queues all
        // the fragments of its request.
        static Mutex EnqueueMutex;
        static bool AcceptingWork;
        static size_t ThreadCount;
        static size_t EnqueuePosition;

        // Guarded by DequeueMutex, which a worker holds while it waits for
        // the next item.
        static Mutex DequeueMutex;
        static size_t DequeuePosition;

        static WorkItem WorkItemQueue[QueueSize];
        static SyncEvent WorkItemReadyEvent;
        static SyncEvent WorkItemFreedEvent;
    };
}

#endif
