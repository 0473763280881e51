// Single-thread throughput of GOST R 34.12-2015, Whirlpool and PBKDF2 next
// to their peers: the OpenSSL GOST provider's kuznyechik-ecb and libgcrypt.
// The GOST PBKDF2 results differ from libgcrypt's (the system's GOST hashes
// depart from their standards); only the speed is compared, and for GOST R
// 34.11-2012 not over the same work (see Pbkdf2Stribog).
#include <benchmark/benchmark.h>

#include <gcrypt.h>

#include <stdexcept>
#include <vector>

#include "bench/BenchmarkPattern.h"
#include "bench/StartLibgcrypt.h"
#include "crypto/grasshopper/Grasshopper.h"
#include "crypto/grasshopper/GrasshopperFast.h"
#include "crypto/pbkdf2/Pbkdf2.h"
#include "crypto/whirlpool/Whirlpool.h"
#include "tests/support/GostProviderCipher.h"

namespace Varnholde
{
    namespace
    {
        // All buffer benchmarks below work on exactly this many bytes, which SetBufferThroughput
        // relies on.
        const size_t BufferSize = 64 * 1024;

        // Reports bytes as iterations times BufferSize, which holds only for benchmarks that
        // process the whole 64 KiB once per iteration; the PBKDF2 rows count derivations instead.
        void SetBufferThroughput(benchmark::State &state)
        {
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BufferSize));
        }

        // Every block in place, as the volume layer calls the cipher.
        template <class Schedule, void (*SetKey)(const uint8_t *, Schedule *), void (*Transform)(const Schedule *, const uint8_t *, uint8_t *)>
        void GrasshopperBlocks(benchmark::State &state)
        {
            // Data from seed 1 and key from seed 2 in every Grasshopper row, the provider's
            // included, so all of them run on the same inputs.
            std::vector<uint8_t> buffer = BenchmarkPattern(BufferSize, 1);
            const std::vector<uint8_t> key = BenchmarkPattern(32, 2);
            Schedule schedule;
            // The schedule is built once, outside the timed loop, so key setup is not measured.
            SetKey(key.data(), &schedule);
            for (auto _ : state)
            {
                // 65536 / 16 = 4096 calls an iteration, each reading and writing the same 16
                // bytes; Transform takes the schedule first, then input, then output.
                for (size_t offset = 0; offset < buffer.size(); offset += 16)
                    Transform(&schedule, buffer.data() + offset, buffer.data() + offset);
                benchmark::DoNotOptimize(buffer.data());
            }
            SetBufferThroughput(state);
        }

        // The whole buffer in one call, as ECB does.
        template <void (*Transform)(const grasshopper_fast_schedule *, uint8_t *, size_t)>
        void GrasshopperFastBuffer(benchmark::State &state)
        {
            std::vector<uint8_t> buffer = BenchmarkPattern(BufferSize, 1);
            const std::vector<uint8_t> key = BenchmarkPattern(32, 2);
            grasshopper_fast_schedule schedule;
            grasshopper_fast_set_key(key.data(), &schedule);
            for (auto _ : state)
            {
                // One call with a block count of 4096, so set against GrasshopperBlocks on the
                // fast schedule it shows what handing over the whole buffer at once gains.
                Transform(&schedule, buffer.data(), buffer.size() / 16);
                benchmark::DoNotOptimize(buffer.data());
            }
            SetBufferThroughput(state);
        }

        // Encrypts or decrypts the whole buffer in place in one call per iteration, the direction
        // chosen by encrypt.
        void GrasshopperProvider(benchmark::State &state, bool encrypt)
        {
            const std::vector<uint8_t> key = BenchmarkPattern(32, 2);
            std::vector<uint8_t> buffer = BenchmarkPattern(BufferSize, 1);
            // Creating or keying the provider cipher may throw; the benchmark is then skipped with
            // the exception's message instead of ending the whole run.
            try
            {
                GostProviderCipher cipher;
                cipher.SetKey(key.data());
                for (auto _ : state)
                {
                    if (encrypt)
                        cipher.Encrypt(buffer.data(), buffer.data(), buffer.size());
                    else
                        cipher.Decrypt(buffer.data(), buffer.data(), buffer.size());
                    benchmark::DoNotOptimize(buffer.data());
                }
                // Only reached when the loop ran without throwing, so a skipped run reports no
                // throughput.
                SetBufferThroughput(state);
            }
            catch (const std::exception &failure)
            {
                state.SkipWithError(failure.what());
            }
        }

        // Plain wrappers, since BENCHMARK registers functions by name: reference and fast
        // schedules per block, the fast multi-block routines, and the provider in each direction.
        void GrasshopperEncryptReference(benchmark::State &state) { GrasshopperBlocks<grasshopper_key_schedule, grasshopper_set_key, grasshopper_encrypt_block>(state); }
        void GrasshopperDecryptReference(benchmark::State &state) { GrasshopperBlocks<grasshopper_key_schedule, grasshopper_set_key, grasshopper_decrypt_block>(state); }
        void GrasshopperEncryptFast(benchmark::State &state) { GrasshopperBlocks<grasshopper_fast_schedule, grasshopper_fast_set_key, grasshopper_fast_encrypt_block>(state); }
        void GrasshopperDecryptFast(benchmark::State &state) { GrasshopperBlocks<grasshopper_fast_schedule, grasshopper_fast_set_key, grasshopper_fast_decrypt_block>(state); }
        void GrasshopperEncryptFastBlocks(benchmark::State &state) { GrasshopperFastBuffer<grasshopper_fast_encrypt_blocks>(state); }
        void GrasshopperDecryptFastBlocks(benchmark::State &state) { GrasshopperFastBuffer<grasshopper_fast_decrypt_blocks>(state); }
        void GrasshopperEncryptOpenSslGostProvider(benchmark::State &state) { GrasshopperProvider(state, true); }
        void GrasshopperDecryptOpenSslGostProvider(benchmark::State &state) { GrasshopperProvider(state, false); }

        void WhirlpoolHash(benchmark::State &state)
        {
            // Seed 3, shared with the libgcrypt row; the buffer is only read, so it stays const.
            const std::vector<uint8_t> buffer = BenchmarkPattern(BufferSize, 3);
            uint8_t digest[64];
            for (auto _ : state)
            {
                whirlpool_ctx ctx;
                whirlpool_init(&ctx);
                // whirlpool_add takes its length in bits: 65536 * 8 = 524288.
                whirlpool_add(buffer.data(), uint32_t(buffer.size() * 8), &ctx);
                whirlpool_finalize(&ctx, digest);
                benchmark::DoNotOptimize(digest);
            }
            SetBufferThroughput(state);
        }

        void WhirlpoolHashLibgcrypt(benchmark::State &state)
        {
            StartLibgcrypt();
            const std::vector<uint8_t> buffer = BenchmarkPattern(BufferSize, 3);
            uint8_t digest[64];
            for (auto _ : state)
            {
                gcry_md_hash_buffer(GCRY_MD_WHIRLPOOL, digest, buffer.data(), buffer.size());
                benchmark::DoNotOptimize(digest);
            }
            SetBufferThroughput(state);
        }

        // The volume header's derivation: 1000 iterations, a 64-byte salt and
        // 64 bytes of key from a 20-byte password.
        const int32_t HeaderIterations = 1000;

        // Times one whole derivation per iteration, through any routine of this signature:
        // password, its length, salt, its length, iterations, key, key length.
        void Pbkdf2(benchmark::State &state, void (*derive)(const uint8_t *, int32_t, const uint8_t *, int32_t, int32_t, uint8_t *, int32_t))
        {
            // The same 20-byte password and 64-byte salt as Pbkdf2Libgcrypt, so both rows run the
            // same number of iterations on inputs of the same length.
            const std::vector<uint8_t> password = BenchmarkPattern(20, 4), salt = BenchmarkPattern(64, 5);
            uint8_t key[64];
            for (auto _ : state)
            {
                derive(password.data(), int32_t(password.size()), salt.data(), int32_t(salt.size()), HeaderIterations, key, int32_t(sizeof(key)));
                benchmark::DoNotOptimize(key);
            }
            // Counts derivations rather than bytes, so the rate is in derivations per second.
            state.SetItemsProcessed(int64_t(state.iterations()));
        }

        void Pbkdf2Libgcrypt(benchmark::State &state, int hash)
        {
            StartLibgcrypt();
            const std::vector<uint8_t> password = BenchmarkPattern(20, 4), salt = BenchmarkPattern(64, 5);
            uint8_t key[64];
            for (auto _ : state)
            {
                // hash selects the underlying digest and the key length is the 64 bytes of the key
                // array; any nonzero error code skips the benchmark and leaves the loop at once.
                if (gcry_kdf_derive(password.data(), password.size(), GCRY_KDF_PBKDF2, hash, salt.data(), salt.size(), HeaderIterations, sizeof(key), key) != 0)
                {
                    state.SkipWithError("gcry_kdf_derive failed");
                    break;
                }
                benchmark::DoNotOptimize(key);
            }
            state.SetItemsProcessed(int64_t(state.iterations()));
        }

        // Each Pbkdf2 row is paired with libgcrypt's derivation over the corresponding hash.
        void Pbkdf2Whirlpool(benchmark::State &state) { Pbkdf2(state, pbkdf2_whirlpool); }
        void Pbkdf2WhirlpoolLibgcrypt(benchmark::State &state) { Pbkdf2Libgcrypt(state, GCRY_MD_WHIRLPOOL); }

        // Less work per iteration than the standard hash in libgcrypt's row:
        // from the second iteration on, each hash (the keyed pad already
        // compressed) ends on a full 64-byte block, which the volume format's
        // GOST R 34.11-2012 absorbs without the padding block the standard
        // compresses after it: three compressions where the standard takes
        // four, a quarter less work.
        void Pbkdf2Stribog(benchmark::State &state)
        {
            Pbkdf2(state, pbkdf2_stribog);
            // The label appears on this row's result, so the uneven comparison shows in the report
            // itself.
            state.SetLabel("3 compressions a hash where the standard takes 4");
        }

        void Pbkdf2Stribog512Libgcrypt(benchmark::State &state) { Pbkdf2Libgcrypt(state, GCRY_MD_STRIBOG512); }
        void Pbkdf2GostHash(benchmark::State &state) { Pbkdf2(state, pbkdf2_gosthash); }
        void Pbkdf2GostR3411_94Libgcrypt(benchmark::State &state) { Pbkdf2Libgcrypt(state, GCRY_MD_GOSTR3411_94); }
    }

    // Encryption rows first, reference, fast, fast multi-block and provider in that order, then
    // the same four for decryption.
    BENCHMARK(GrasshopperEncryptReference);
    BENCHMARK(GrasshopperEncryptFast);
    BENCHMARK(GrasshopperEncryptFastBlocks);
    BENCHMARK(GrasshopperEncryptOpenSslGostProvider);
    BENCHMARK(GrasshopperDecryptReference);
    BENCHMARK(GrasshopperDecryptFast);
    BENCHMARK(GrasshopperDecryptFastBlocks);
    BENCHMARK(GrasshopperDecryptOpenSslGostProvider);
    BENCHMARK(WhirlpoolHash);
    BENCHMARK(WhirlpoolHashLibgcrypt);
    // Reported in milliseconds, since each iteration is a full 1000-iteration derivation.
    BENCHMARK(Pbkdf2Whirlpool)->Unit(benchmark::kMillisecond);
    BENCHMARK(Pbkdf2WhirlpoolLibgcrypt)->Unit(benchmark::kMillisecond);
    BENCHMARK(Pbkdf2Stribog)->Unit(benchmark::kMillisecond);
    BENCHMARK(Pbkdf2Stribog512Libgcrypt)->Unit(benchmark::kMillisecond);
    BENCHMARK(Pbkdf2GostHash)->Unit(benchmark::kMillisecond);
    BENCHMARK(Pbkdf2GostR3411_94Libgcrypt)->Unit(benchmark::kMillisecond);
}
