#ifndef VARNHOLDE_CORE_SYSTEM_RANDOMNUMBERGENERATOR_H
#define VARNHOLDE_CORE_SYSTEM_RANDOMNUMBERGENERATOR_H

#include <atomic>

#include "platform/Buffer.h"
#include "platform/Mutex.h"
#include "platform/PlatformBase.h"
#include "platform/SharedPtr.h"
#include "volume/Hash.h"

namespace Varnholde
{
    // The one source of every key, salt and volume id of the process: a pool
    // of 320 bytes fed from the kernel's random devices and from what the
    // user adds, stirred with a hash. Every operation that touches the pool
    // holds PoolMutex throughout, so any thread may draw or add at any time;
    // a call that comes after Stop, or waited for the lock while Stop ran,
    // fails with NotInitialized.
    class RandomNumberGenerator
    {
    public:
        // Mixes the bytes into the pool (user keystrokes, a random source the
        // user names); NotInitialized unless running.
        static void AddToPool (const ConstBufferPtr& data);
        // Fills the buffer (at most PoolSize bytes) with random bytes. The
        // bytes are combined with what the buffer held, so pass a new one.
        // fast: /dev/urandom only; otherwise /dev/random too (never waiting
        // for it). NotInitialized unless running, ParameterIncorrect for a
        // larger buffer; neither changes the pool.
        static void GetData (const BufferPtr& buffer, bool fast);
        static bool IsRunning () { return Running; }
        static bool IsUserDataAdded () { return UserDataAdded; }
        static void SetUserDataAdded (bool userDataAdded) { UserDataAdded = userDataAdded; }
        // The hash that stirs the pool from now on: that of the key
        // derivation in use, selected before salts or keys are drawn.
        static void SetHash (SharedPtr<Hash> hash);
        // Does nothing while running. A failure leaves the generator running
        // with the pool as far as it was filled.
        static void Start ();
        // Wipes the pool and releases the hash.
        static void Stop ();

        static constexpr size_t PoolSize = 320;

    private:
        RandomNumberGenerator () = delete;

        static void AddSystemDataToPool (bool fast);
        static void HashMixPool ();
        static void PrimePool ();

        // The accessors above use them without the lock, hence atomic.
        static std::atomic<bool> Running;
        static std::atomic<bool> UserDataAdded;

        static SecureBuffer Pool;
        static SharedPtr<Hash> MixHash;
        static size_t ReadPosition;
        static size_t WritePosition;
        static size_t BytesSinceMix;
        static Mutex PoolMutex;
    };
}

#endif
