// Each cipher path, forced through the test hook, side by side with the
// peers of the other files (libgcrypt's GOST 28147-89, the OpenSSL GOST
// provider's Kuznyechik): runs of blocks as ECB and XTS in one thread as a
// volume encrypts its sectors, each on the same buffers of 64 KiB (in the
// processor's caches) and 64 MiB (in memory), and XTS through the thread
// pool on 1, 2 and 4 of the processors the process may use. A path the
// processor lacks is reported as skipped.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/BenchmarkPattern.h"
#include "crypto/CipherPath.h"
#include "tests/support/ForcedCipherPath.h"
#include "tests/support/PinnedThread.h"
#include "tests/volume/KeyedAlgorithm.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/EncryptionThreadPool.h"

namespace Varnholde
{
    namespace
    {
        const size_t XtsBufferSize = 64 * 1024 * 1024;
        const size_t SectorSize = 512;

        // The buffer sizes that ECB and XTS in one thread are compared on.
        void BufferSizes (benchmark::internal::Benchmark* benchmark)
        {
            benchmark->Arg (64 << 10)->Arg (64 << 20)->ArgName ("bytes");
        }

        void EcbGost (benchmark::State& state, cipher_path path)
        {
            const ForcedCipherPath forced (path);
            if (!forced.IsForced())
                return state.SkipWithError ("the processor cannot run this path");

            std::vector<uint8_t> buffer = BenchmarkPattern (size_t (state.range (0)), 7);
            gost_key_schedule schedule;
            gost_set_key (buffer.data(), &schedule);
            for (auto _ : state)
            {
                cipher_path_in_use().gost_encrypt_blocks (buffer.data(), buffer.data(), buffer.size() / 8, &schedule);
                benchmark::DoNotOptimize (buffer.data());
            }
            state.SetBytesProcessed (int64_t (state.iterations()) * int64_t (buffer.size()));
        }

        void EcbGrasshopper (benchmark::State& state, cipher_path path)
        {
            const ForcedCipherPath forced (path);
            if (!forced.IsForced())
                return state.SkipWithError ("the processor cannot run this path");

            std::vector<uint8_t> buffer = BenchmarkPattern (size_t (state.range (0)), 1);
            const std::vector<uint8_t> key = BenchmarkPattern (32, 2);
            grasshopper_fast_schedule schedule;
            grasshopper_fast_set_key (key.data(), &schedule);
            for (auto _ : state)
            {
                cipher_path_in_use().grasshopper_encrypt_blocks (&schedule, buffer.data(), buffer.size() / 16);
                benchmark::DoNotOptimize (buffer.data());
            }
            state.SetBytesProcessed (int64_t (state.iterations()) * int64_t (buffer.size()));
        }

        // A buffer of `bytes` in 512-byte sectors, in the calling thread or,
        // with processors > 0, through the pool on that many processors
        // (one: the pool starts no worker and the caller does the work).
        template <class Algorithm>
        void Xts (benchmark::State& state, cipher_path path, int processors, size_t bytes)
        {
            const ForcedCipherPath forced (path);
            if (!forced.IsForced())
                return state.SkipWithError ("the processor cannot run this path");
            if (PinnedThread::UsableProcessors() < size_t (processors))
                return state.SkipWithError ("fewer processors than asked for");
            const PinnedThread pinned (processors > 0 ? size_t (processors) : 1);

            const SharedPtr<EncryptionAlgorithm> algorithm = KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new Algorithm()),
                BenchmarkPattern (32, 1), BenchmarkPattern (32, 2));
            std::vector<uint8_t> buffer = BenchmarkPattern (bytes, 3);
            if (processors > 0)
                EncryptionThreadPool::Start();
            for (auto _ : state)
            {
                if (processors > 0)
                    algorithm->EncryptSectors (buffer.data(), 0, bytes / SectorSize, SectorSize);
                else
                    algorithm->GetMode()->EncryptSectorsSingleThread (buffer.data(), 0, bytes / SectorSize, SectorSize);
                benchmark::DoNotOptimize (buffer.data());
            }
            EncryptionThreadPool::Stop();
            state.SetBytesProcessed (int64_t (state.iterations()) * int64_t (bytes));
        }

        void XtsGost (benchmark::State& state, cipher_path path) { Xts<GOST> (state, path, 0, size_t (state.range (0))); }
        void XtsGrasshopper (benchmark::State& state, cipher_path path) { Xts<GRASSHOPPER> (state, path, 0, size_t (state.range (0))); }

        void XtsPoolGost (benchmark::State& state, cipher_path path) { Xts<GOST> (state, path, int (state.range (0)), XtsBufferSize); }
        void XtsPoolGrasshopper (benchmark::State& state, cipher_path path) { Xts<GRASSHOPPER> (state, path, int (state.range (0)), XtsBufferSize); }

        // Every path under its short name, registered before main runs.
        const bool Registered = [] {
            for (cipher_path path : EveryCipherPath())
            {
                const std::string name = CipherPathShortName (path);
                benchmark::RegisterBenchmark (("EcbGost/" + name).c_str(), EcbGost, path)->Apply (BufferSizes);
                benchmark::RegisterBenchmark (("EcbGrasshopper/" + name).c_str(), EcbGrasshopper, path)->Apply (BufferSizes);
                benchmark::RegisterBenchmark (("XtsGost/" + name).c_str(), XtsGost, path)->Apply (BufferSizes);
                benchmark::RegisterBenchmark (("XtsGrasshopper/" + name).c_str(), XtsGrasshopper, path)->Apply (BufferSizes);
                benchmark::RegisterBenchmark (("XtsPoolGost/" + name).c_str(), XtsPoolGost, path)
                    ->Arg (1)->Arg (2)->Arg (4)->ArgName ("processors")->Unit (benchmark::kMillisecond)->UseRealTime();
                benchmark::RegisterBenchmark (("XtsPoolGrasshopper/" + name).c_str(), XtsPoolGrasshopper, path)
                    ->Arg (1)->Arg (2)->Arg (4)->ArgName ("processors")->Unit (benchmark::kMillisecond)->UseRealTime();
            }
            return true;
        }();
    }
}
