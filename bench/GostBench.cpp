// Single-thread throughput of the GOST primitives next to libgcrypt's, over
// the same number of bytes.
#include <benchmark/benchmark.h>

#include <gcrypt.h>
#include <stdint.h>

#include <vector>

#include "bench/BenchmarkPattern.h"
#include "bench/StartLibgcrypt.h"
#include "crypto/gost28147/Gost28147.h"
#include "crypto/gosthash/GostHash.h"
#include "crypto/stribog/Stribog.h"

namespace Varnholde
{
    namespace
    {
        // Every benchmark here works on the same 64 KiB from the seed-7 pattern, so their bytes
        // per second compare directly.
        const size_t BufferSize = 64 * 1024;

        // One call per 8-byte block, in place: 65536 / 8 = 8192 calls an iteration. The key is
        // taken from the start of the pattern before any encryption, and the schedule is built
        // once, so later iterations encrypt the previous output under the same key.
        void Gost28147Encrypt(benchmark::State &state)
        {
            std::vector<uint8_t> buffer = BenchmarkPattern(BufferSize, 7);
            gost_key_schedule schedule;
            gost_set_key(buffer.data(), &schedule);
            for (auto _ : state)
            {
                for (size_t offset = 0; offset < buffer.size(); offset += 8)
                    gost_encrypt_block(buffer.data() + offset, buffer.data() + offset, &schedule);
                benchmark::DoNotOptimize(buffer.data());
            }
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
        }

        // The same 8192 blocks in a single call, so the gap to Gost28147Encrypt is the cost of
        // calling once per block.
        void Gost28147EncryptBlocks(benchmark::State &state)
        {
            std::vector<uint8_t> buffer = BenchmarkPattern(BufferSize, 7);
            gost_key_schedule schedule;
            gost_set_key(buffer.data(), &schedule);
            for (auto _ : state)
            {
                gost_encrypt_blocks(buffer.data(), buffer.data(), buffer.size() / 8, &schedule);
                benchmark::DoNotOptimize(buffer.data());
            }
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
        }

        void Gost28147EncryptLibgcrypt(benchmark::State &state)
        {
            // Initialises libgcrypt on the first libgcrypt benchmark only; later calls return at
            // once.
            StartLibgcrypt();
            std::vector<uint8_t> buffer = BenchmarkPattern(BufferSize, 7);
            gcry_cipher_hd_t cipher;
            gcry_cipher_open(&cipher, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, 0);
            // Selects libgcrypt's S-box by the named parameter set before the key is set; the key
            // is the same start of the pattern that gost_set_key is given in the rows above.
            gcry_cipher_ctl(cipher, GCRYCTL_SET_SBOX, const_cast<char *>("1.2.643.2.2.30.1"), 0);
            gcry_cipher_setkey(cipher, buffer.data(), 32);
            for (auto _ : state)
            {
                // With no input buffer and zero input length, libgcrypt encrypts the buffer in
                // place, as the other two rows do.
                gcry_cipher_encrypt(cipher, buffer.data(), buffer.size(), nullptr, 0);
                benchmark::DoNotOptimize(buffer.data());
            }
            gcry_cipher_close(cipher);
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
        }

        void StribogHash(benchmark::State &state)
        {
            std::vector<uint8_t> buffer = BenchmarkPattern(BufferSize, 7);
            uint8_t digest[64];
            for (auto _ : state)
            {
                // A fresh context each iteration, so every timing includes initialisation and
                // finalisation as well as absorbing the 64 KiB.
                stribog_ctx ctx;
                stribog_init(&ctx);
                stribog_update(&ctx, buffer.data(), uint32_t(buffer.size()));
                stribog_final(&ctx, digest);
                benchmark::DoNotOptimize(digest);
            }
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
        }

        void GostHashHash(benchmark::State &state)
        {
            std::vector<uint8_t> buffer = BenchmarkPattern(BufferSize, 7);
            uint8_t digest[32];
            for (auto _ : state)
            {
                gosthash_ctx ctx;
                gosthash_init(&ctx);
                // Unlike stribog_update, the data comes before the context; the digest is 32
                // bytes.
                gosthash_update(buffer.data(), uint32_t(buffer.size()), &ctx);
                gosthash_final(&ctx, digest);
                benchmark::DoNotOptimize(digest);
            }
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
        }

        void LibgcryptHash(benchmark::State &state, int algorithm)
        {
            StartLibgcrypt();
            std::vector<uint8_t> buffer = BenchmarkPattern(BufferSize, 7);
            uint8_t digest[64];
            for (auto _ : state)
            {
                // One-shot hashing of the whole buffer; the 64-byte digest array holds the output
                // of any of the three algorithms registered below.
                gcry_md_hash_buffer(algorithm, digest, buffer.data(), buffer.size());
                benchmark::DoNotOptimize(digest);
            }
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
        }
    }

    // Each primitive is registered next to its libgcrypt peer, so they sit side by side in the
    // report.
    BENCHMARK(Gost28147Encrypt);
    BENCHMARK(Gost28147EncryptBlocks);
    BENCHMARK(Gost28147EncryptLibgcrypt);
    BENCHMARK(StribogHash);
    BENCHMARK_CAPTURE(LibgcryptHash, Stribog512Libgcrypt, GCRY_MD_STRIBOG512);
    BENCHMARK(GostHashHash);
    // Two libgcrypt variants of GOST R 34.11-94, with the CryptoPro and the test parameter sets,
    // both set against the one GostHashHash row.
    BENCHMARK_CAPTURE(LibgcryptHash, GostR3411CryptoProLibgcrypt, GCRY_MD_GOSTR3411_CP);
    BENCHMARK_CAPTURE(LibgcryptHash, GostR3411TestParamsLibgcrypt, GCRY_MD_GOSTR3411_94);
}
