// XTS encryption of 64 MiB in 512-byte data units: GOST 28147-89 and GOST
// R 34.12-2015 as a volume encrypts its sectors, through the encryption
// thread pool with every processor the process may use and the cipher path
// in use (CipherPathBench.cpp has each path in one thread and on 1, 2 and 4
// processors), next to the OpenSSL GOST provider's Kuznyechik under an XTS
// driver of the same shape (one call per unit, tweaks encrypted beforehand). Then
// requests of the sizes a mounted volume serves (4 KiB to 1 MiB) through
// the pool, from one caller and from several at once, as the FUSE server's
// threads send them.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <vector>

#include "bench/BenchmarkPattern.h"
#include "platform/SharedPtr.h"
#include "tests/support/GostProviderXts.h"
#include "tests/volume/KeyedAlgorithm.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/EncryptionModeXTS.h"
#include "volume/EncryptionThreadPool.h"

namespace Varnholde
{
    namespace
    {
        const size_t XtsBufferSize = 64 * 1024 * 1024;
        const size_t SectorSize = 512;
        const uint64 SectorCount = XtsBufferSize / SectorSize;

        template <class Algorithm>
        SharedPtr<EncryptionAlgorithm> KeyedAlgorithm()
        {
            return KeyAlgorithm(SharedPtr<EncryptionAlgorithm>(new Algorithm()), BenchmarkPattern(32, 1), BenchmarkPattern(32, 2));
        }

        void SetXtsThroughput(benchmark::State &state)
        {
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(XtsBufferSize));
        }

        template <class Algorithm>
        void XtsThreadPool(benchmark::State &state)
        {
            const SharedPtr<EncryptionAlgorithm> algorithm = KeyedAlgorithm<Algorithm>();
            std::vector<uint8_t> buffer = BenchmarkPattern(XtsBufferSize, 3);
            EncryptionThreadPool::Start();
            for (auto _ : state)
            {
                algorithm->EncryptSectors(buffer.data(), 0, SectorCount, SectorSize);
                benchmark::DoNotOptimize(buffer.data());
            }
            EncryptionThreadPool::Stop();
            SetXtsThroughput(state);
        }

        void XtsKuznyechikGostProvider(benchmark::State &state)
        {
            const std::vector<uint8_t> key = BenchmarkPattern(32, 1), xtsKey = BenchmarkPattern(32, 2);
            std::vector<uint8_t> buffer = BenchmarkPattern(XtsBufferSize, 3);
            try
            {
                GostProviderXts xts(key.data(), xtsKey.data());
                for (auto _ : state)
                {
                    xts.Encrypt(buffer.data(), buffer.size(), 0);
                    benchmark::DoNotOptimize(buffer.data());
                }
                SetXtsThroughput(state);
            }
            catch (const std::runtime_error &e)
            {
                state.SkipWithError(e.what());
            }
        }

        // One request of state.range(0) bytes after another, at sectors
        // that move on with each request, on each of the benchmark's
        // threads; the pool runs while they do.
        template <class Algorithm>
        void XtsRequests(benchmark::State &state)
        {
            const size_t requestSize = size_t(state.range(0));
            const SharedPtr<EncryptionAlgorithm> algorithm = KeyedAlgorithm<Algorithm>();
            std::vector<uint8_t> buffer = BenchmarkPattern(requestSize, 4 + unsigned(state.thread_index()));
            const uint64 requestSectors = requestSize / SectorSize;
            uint64 sectorIndex = uint64(state.thread_index()) << 32;

            if (state.thread_index() == 0)
                EncryptionThreadPool::Start();
            for (auto _ : state)
            {
                algorithm->EncryptSectors(buffer.data(), sectorIndex, requestSectors, SectorSize);
                benchmark::DoNotOptimize(buffer.data());
                sectorIndex += requestSectors;
            }
            if (state.thread_index() == 0)
                EncryptionThreadPool::Stop();
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(requestSize));
        }

        void XtsRequestSizes(benchmark::internal::Benchmark *benchmark)
        {
            for (int64_t size : { 4 << 10, 16 << 10, 64 << 10, 128 << 10, 1 << 20 })
                benchmark->Arg(size);
        }

        void XtsGostThreadPool(benchmark::State &state) { XtsThreadPool<GOST>(state); }
        void XtsGrasshopperThreadPool(benchmark::State &state) { XtsThreadPool<GRASSHOPPER>(state); }
        void XtsGostRequests(benchmark::State &state) { XtsRequests<GOST>(state); }
        void XtsGrasshopperRequests(benchmark::State &state) { XtsRequests<GRASSHOPPER>(state); }
    }

    BENCHMARK(XtsGostThreadPool)->Unit(benchmark::kMillisecond)->UseRealTime();
    BENCHMARK(XtsGrasshopperThreadPool)->Unit(benchmark::kMillisecond)->UseRealTime();
    BENCHMARK(XtsKuznyechikGostProvider)->Unit(benchmark::kMillisecond)->UseRealTime();
    BENCHMARK(XtsGostRequests)->Apply(XtsRequestSizes)->ThreadRange(1, 4)->Unit(benchmark::kMicrosecond)->UseRealTime();
    BENCHMARK(XtsGrasshopperRequests)->Apply(XtsRequestSizes)->ThreadRange(1, 4)->Unit(benchmark::kMicrosecond)->UseRealTime();
}
