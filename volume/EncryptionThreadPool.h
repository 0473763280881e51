#ifndef VARNHOLDE_VOLUME_ENCRYPTIONTHREADPOOL_H
#define VARNHOLDE_VOLUME_ENCRYPTIONTHREADPOOL_H

#include <atomic>
#include <list>
#include <memory>

#include "platform/Exception.h"
#include "platform/Mutex.h"
#include "platform/PlatformBase.h"
#include "platform/SharedPtr.h"
#include "platform/SyncEvent.h"
#include "platform/Thread.h"

namespace Varnholde
{
    class EncryptionMode;

    // Spreads the encryption of a run of sectors over the calling thread and
    // a set of workers, one per processor the process may run on (its CPU
    // affinity; at most 32, none with a single processor), and returns when
    // every part is done. Process-wide: start it once, stop it before the
    // process ends. Fork before starting it: a child forked while the pool
    // runs has none of its workers, yet sees it running. Without a running
    // pool the caller's thread does all the work.
    //
    // A request is cut into fragments of at least MinFragmentSize bytes:
    // below that, waking a worker costs more than it saves. Every request
    // running at the same time gets an equal share of the processors, so a
    // request that is small or arrives while the processors are taken runs
    // in its caller's thread alone. The caller works on its request's first
    // fragment and then on any fragment that no worker has taken yet; only
    // as many idle workers are woken as the request's share and fragments
    // call for. When fragments fail, the caller gets the error of the one
    // that failed last, after all of them are done (the others' data is
    // processed).
    //
    // Start and Stop are called by one controlling thread; DoWork by any
    // number of threads, also while the pool stops: work queued before Stop
    // is finished, later requests run in their caller's thread.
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

        static constexpr size_t MaxThreadCount = 32;
        static constexpr size_t MinFragmentSize = 16 * 1024;
        // Several fragments for each thread that works on a request: one
        // that is slowed down (by other work on its processor) leaves its
        // further fragments to the others.
        static constexpr size_t FragmentsPerThread = 4;

    protected:
        // One request that is cut into fragments, on its caller's stack
        // until all of them are done.
        struct Request
        {
            Request (WorkType::Enum type, const EncryptionMode* mode, byte* data, uint64 startUnitNo, size_t sectorSize)
                : Type (type), Mode (mode), Data (data), StartUnitNo (startUnitNo), SectorSize (sectorSize),
                FragmentCount (1), UnitsPerFragment (0), LongerFragmentCount (0),
                TakenFragmentCount (1), FinishedFragmentCount (0), Previous (nullptr), Next (nullptr) { }
            Request (const Request&) = delete;
            Request& operator= (const Request&) = delete;

            const WorkType::Enum Type;
            const EncryptionMode* const Mode;
            byte* const Data;
            const uint64 StartUnitNo;
            const size_t SectorSize;

            // Set before the request is queued: the first LongerFragmentCount
            // fragments have one unit more than the others.
            size_t FragmentCount;
            uint64 UnitsPerFragment;
            uint64 LongerFragmentCount;

            // Guarded by QueueMutex. The first fragment is the caller's from
            // the start. A request stays queued while it has fragments that
            // nobody has taken.
            size_t TakenFragmentCount;
            size_t FinishedFragmentCount;
            std::unique_ptr<Exception> Failure;
            Request* Previous;
            Request* Next;

            // Signalled by the worker that finishes the last fragment.
            SyncEvent Finished;
        };

        static void CutIntoFragments (Request& request, uint64 unitCount, size_t fragmentCount);
        // These three with QueueMutex held.
        static void Enqueue (Request& request);
        static void FinishFragment (Request& request);
        static void RemoveFromQueue (Request& request);
        static void RunFragment (Request& request, size_t fragment);
        static void RunSectors (WorkType::Enum type, const EncryptionMode* mode, byte* data, uint64 startUnitNo, uint64 unitCount, size_t sectorSize);
        // With QueueMutex held, on a queued request.
        static size_t TakeFragment (Request& request);
        static size_t UsableProcessorCount ();
        static void WorkThreadProc (size_t worker);

        static std::atomic<bool> Running;
        // Requests in DoWork at this moment, whether cut or not.
        static std::atomic<size_t> RunningRequestCount;
        static std::list<SharedPtr<Thread> > RunningThreads;

        // Guards everything below and the queued requests' shared fields.
        static Mutex QueueMutex;
        static bool AcceptingWork;
        // Set by Stop: workers end once no queued fragment is left.
        static bool StopPending;
        static size_t ThreadCount;
        static Request* QueueHead;
        static Request* QueueTail;
        // Workers waiting for work, the one that went idle last on top.
        static size_t IdleWorkers[MaxThreadCount];
        static size_t IdleWorkerCount;

        // Each worker sleeps on its own event, so that a request wakes
        // exactly the workers it needs.
        static SyncEvent WorkerWakeEvents[MaxThreadCount];
    };
}

#endif
