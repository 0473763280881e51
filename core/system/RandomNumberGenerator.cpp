#include "core/system/RandomNumberGenerator.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        // Built once, ahead of any failure: copying a path into the error
        // allocates, and that may change errno before it is read.
        const std::wstring UrandomPath (L"/dev/urandom");
        const std::wstring RandomPath (L"/dev/random");

        // The pool is stirred after every this many bytes added, counted
        // across calls.
        const size_t BytesPerMix = 16;

        // Closes a random device also when an exception leaves the gathering.
        class DeviceDescriptor
        {
        public:
            explicit DeviceDescriptor (int descriptor) : Descriptor (descriptor) { }
            DeviceDescriptor (const DeviceDescriptor&) = delete;
            DeviceDescriptor& operator= (const DeviceDescriptor&) = delete;
            ~DeviceDescriptor () { close (Descriptor); }

            // The bytes read, or -1 with errno set.
            ssize_t Read (const BufferPtr& buffer) const
            {
                ssize_t result;
                do
                {
                    result = read (Descriptor, buffer.GetData(), buffer.Size());
                } while (result == -1 && errno == EINTR);
                return result;
            }

        private:
            int Descriptor;
        };
    }

    std::atomic<bool> RandomNumberGenerator::Running (false);
    std::atomic<bool> RandomNumberGenerator::UserDataAdded (false);
    SecureBuffer RandomNumberGenerator::Pool;
    SharedPtr<Hash> RandomNumberGenerator::MixHash;
    size_t RandomNumberGenerator::ReadPosition = 0;
    size_t RandomNumberGenerator::WritePosition = 0;
    size_t RandomNumberGenerator::BytesSinceMix = 0;
    Mutex RandomNumberGenerator::PoolMutex;

    void RandomNumberGenerator::AddSystemDataToPool (bool fast)
    {
        SecureBuffer buffer (PoolSize);
        buffer.Zero();

        const int urandom = open ("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (urandom == -1)
            throw SystemException (SRC_POS, UrandomPath);
        DeviceDescriptor urandomDescriptor (urandom);

        if (urandomDescriptor.Read (buffer) == -1)
            throw SystemException (SRC_POS, UrandomPath);
        AddToPool (buffer);

        if (!fast)
        {
            const int random = open ("/dev/random", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (random == -1)
                throw SystemException (SRC_POS, RandomPath);
            DeviceDescriptor randomDescriptor (random);

            // Bytes the read does not replace go in as the urandom bytes a
            // second time; a device with nothing ready is no error.
            if (randomDescriptor.Read (buffer) == -1 && errno != EAGAIN)
                throw SystemException (SRC_POS, RandomPath);
            AddToPool (buffer);
        }
    }

    void RandomNumberGenerator::AddToPool (const ConstBufferPtr& data)
    {
        ScopeLock lock (PoolMutex);
        // Checked under the lock: Stop may have released the pool while this
        // thread waited for it.
        if (!Running)
            throw NotInitialized (SRC_POS);

        for (size_t i = 0; i < data.Size(); ++i)
        {
            Pool[WritePosition] += data.GetData()[i];
            if (++WritePosition == PoolSize)
                WritePosition = 0;

            if (++BytesSinceMix == BytesPerMix)
                HashMixPool();
        }
    }

    void RandomNumberGenerator::GetData (const BufferPtr& buffer, bool fast)
    {
        ScopeLock lock (PoolMutex);
        if (!Running)
            throw NotInitialized (SRC_POS);

        if (buffer.Size() > PoolSize)
            throw ParameterIncorrect (SRC_POS);

        byte* output = buffer.GetData();

        AddSystemDataToPool (fast);
        HashMixPool();

        for (size_t i = 0; i < buffer.Size(); ++i)
        {
            output[i] += Pool[ReadPosition];
            if (++ReadPosition == PoolSize)
                ReadPosition = 0;
        }

        // What the caller received stays no part of the pool's state.
        for (size_t i = 0; i < PoolSize; ++i)
            Pool[i] = static_cast<byte> (~Pool[i]);

        AddSystemDataToPool (true);
        HashMixPool();

        for (size_t i = 0; i < buffer.Size(); ++i)
        {
            output[i] ^= Pool[ReadPosition];
            if (++ReadPosition == PoolSize)
                ReadPosition = 0;
        }
    }

    // Adds digests of the pool into the pool until each byte has received
    // one. The hash is never reset: each pass continues its computation.
    void RandomNumberGenerator::HashMixPool ()
    {
        BytesSinceMix = 0;

        SecureBuffer digest (MixHash->GetDigestSize());
        for (size_t poolIndex = 0; poolIndex < PoolSize; )
        {
            MixHash->ProcessData (Pool);
            MixHash->GetDigest (digest);

            for (size_t digestIndex = 0; digestIndex < digest.Size() && poolIndex < PoolSize; ++digestIndex, ++poolIndex)
                Pool[poolIndex] += digest[digestIndex];
        }
    }

    // A fixed exercise of the pool machinery with GOST R 34.11-2012: it
    // leaves the pool in a state that depends on that hash alone, with both
    // the write position and the mix counter back at 0.
    void RandomNumberGenerator::PrimePool ()
    {
        const SharedPtr<Hash> selectedHash = MixHash;
        MixHash = SharedPtr<Hash> (new Stribog());

        Pool.Zero();
        for (uint32 n = 0; n < 10 * PoolSize; ++n)
        {
            const byte value = static_cast<byte> (n);
            AddToPool (ConstBufferPtr (&value, 1));
        }

        SecureBuffer poolCopy (PoolSize);
        poolCopy.CopyFrom (Pool);
        AddToPool (poolCopy);

        MixHash = selectedHash;
    }

    void RandomNumberGenerator::SetHash (SharedPtr<Hash> hash)
    {
        ScopeLock lock (PoolMutex);
        MixHash = hash;
    }

    void RandomNumberGenerator::Start ()
    {
        ScopeLock lock (PoolMutex);
        if (Running)
            return;

        BytesSinceMix = 0;
        ReadPosition = 0;
        WritePosition = 0;
        Running = true;
        UserDataAdded = false;

        Pool.Allocate (PoolSize);
        PrimePool();

        if (!MixHash)
            MixHash = Hash::GetAvailableAlgorithms().front();

        AddSystemDataToPool (true);
    }

    void RandomNumberGenerator::Stop ()
    {
        ScopeLock lock (PoolMutex);

        if (Pool.IsAllocated())
            Pool.Free();

        MixHash.Reset();
        UserDataAdded = false;
        Running = false;
    }
}
