#ifndef VARNHOLDE_TESTS_VOLUME_POOL_RECORDINGMODE_H
#define VARNHOLDE_TESTS_VOLUME_POOL_RECORDINGMODE_H

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "volume/EncryptionModeXTS.h"

namespace Varnholde
{
    // An XTS mode that notes every piece of work it is given (which thread,
    // which sectors) and runs a test's action on it: by default the real
    // work, or anything else, a throw included.
    class RecordingMode : public EncryptionModeXTS
    {
    public:
        struct Call
        {
            std::thread::id Thread;
            const byte* Data;
            uint64 SectorIndex;
            uint64 SectorCount;
            size_t SectorSize;
            bool Encrypt;
        };

        typedef std::function<void (const RecordingMode& mode, const Call& call)> Action;

        void EncryptSectorsSingleThread (byte* data, uint64 sectorIndex, uint64 sectorCount, size_t sectorSize) const override
        {
            Run (Call { std::this_thread::get_id(), data, sectorIndex, sectorCount, sectorSize, true });
        }

        void DecryptSectorsSingleThread (byte* data, uint64 sectorIndex, uint64 sectorCount, size_t sectorSize) const override
        {
            Run (Call { std::this_thread::get_id(), data, sectorIndex, sectorCount, sectorSize, false });
        }

        // The mode's real work on the call's sectors.
        void DoRealWork (const Call& call) const
        {
            byte* data = const_cast<byte*> (call.Data);
            if (call.Encrypt)
                EncryptionModeXTS::EncryptSectorsSingleThread (data, call.SectorIndex, call.SectorCount, call.SectorSize);
            else
                EncryptionModeXTS::DecryptSectorsSingleThread (data, call.SectorIndex, call.SectorCount, call.SectorSize);
        }

        std::vector<Call> GetCalls () const
        {
            std::lock_guard<std::mutex> lock (CallsMutex);
            return Calls;
        }

        void ClearCalls ()
        {
            std::lock_guard<std::mutex> lock (CallsMutex);
            Calls.clear();
        }

        // Set before the mode is used, not while it works.
        Action OnCall = [] (const RecordingMode& mode, const Call& call) { mode.DoRealWork (call); };

    private:
        void Run (const Call& call) const
        {
            {
                std::lock_guard<std::mutex> lock (CallsMutex);
                Calls.push_back (call);
            }
            OnCall (*this, call);
        }

        mutable std::mutex CallsMutex;
        mutable std::vector<Call> Calls;
    };
}

#endif
