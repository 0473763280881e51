#include "crypto/Gost28147Avx2.h"

#include <immintrin.h>

#include "crypto/CryptoWipe.h"
#include "crypto/VectorRegisterWipe.h"

// Built with AVX2 enabled for this file only; called only where the
// processor reports it.

namespace Varnholde
{
    namespace
    {
        // Eight blocks side by side: their N1 halves in the 32-bit lanes of
        // one register, their N2 halves in another.
        struct Halves
        {
            __m256i N1;
            __m256i N2;
        };

        // vpshufb takes one 16-byte table for every byte, so each of the
        // eight rows has a lookup of its own: byte p of a 32-bit word holds
        // the groups of rows 7 - 2p (low four bits) and 6 - 2p (high four
        // bits). Low[p] holds row 7 - 2p in the low four bits of each entry,
        // High[p] row 6 - 2p in the high four bits; both halves of each
        // register carry the same table.
        struct SubstitutionTables
        {
            __m256i Low[4];
            __m256i High[4];
        };

        inline __attribute__((always_inline)) SubstitutionTables MakeTables(const gost_key_schedule *schedule)
        {
            alignas(16) uint8_t rows[8][16];
            for (int p = 0; p < 4; ++p)
            {
                for (int v = 0; v < 16; ++v)
                {
                    rows[p][v] = uint8_t(schedule->sbox[7 - 2 * p][v] >> (28 - 4 * (7 - 2 * p)));
                    rows[4 + p][v] = uint8_t(schedule->sbox[6 - 2 * p][v] >> (28 - 4 * (6 - 2 * p)) << 4);
                }
            }

            SubstitutionTables tables;
            for (int p = 0; p < 4; ++p)
            {
                tables.Low[p] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(rows[p])));
                tables.High[p] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(rows[4 + p])));
            }
            crypto_wipe(rows, sizeof(rows));
            return tables;
        }

        // An index byte with its top bit set makes vpshufb give 0: ORed into
        // the group values, OtherBytes[p] confines a lookup to byte p of
        // every 32-bit word.
        inline __attribute__((always_inline)) __m256i OtherBytes(int p)
        {
            const uint32_t all = 0x80808080u;
            return _mm256_set1_epi32(int(all & ~(0xFFu << (8 * p))));
        }

        // other XOR (S(n + k) rotated left by 11), for eight blocks.
        inline __attribute__((always_inline)) __m256i Round(__m256i n, __m256i k, __m256i other, const SubstitutionTables &tables)
        {
            const __m256i lowNibbles = _mm256_set1_epi32(0x0F0F0F0F);
            const __m256i x = _mm256_add_epi32(n, k);
            const __m256i low = _mm256_and_si256(x, lowNibbles);
            const __m256i high = _mm256_and_si256(_mm256_srli_epi32(x, 4), lowNibbles);

            __m256i y = _mm256_setzero_si256();
#pragma GCC unroll 4
            for (int p = 0; p < 4; ++p)
            {
                const __m256i others = OtherBytes(p);
                y = _mm256_or_si256(y, _mm256_shuffle_epi8(tables.Low[p], _mm256_or_si256(low, others)));
                y = _mm256_or_si256(y, _mm256_shuffle_epi8(tables.High[p], _mm256_or_si256(high, others)));
            }
            const __m256i rotated = _mm256_or_si256(_mm256_slli_epi32(y, 11), _mm256_srli_epi32(y, 21));
            return _mm256_xor_si256(rotated, other);
        }

        // Dword mask of the register that holds blocks firstBlock to
        // firstBlock + 3 of a group of `blocks`: block b is dwords 2b and 2b + 1.
        inline __attribute__((always_inline)) __m256i DwordMask(size_t blocks, size_t firstBlock)
        {
            const size_t dwords = blocks <= firstBlock ? 0 : 2 * (blocks - firstBlock);
            const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
            return _mm256_cmpgt_epi32(_mm256_set1_epi32(dwords >= 8 ? 8 : int(dwords)), lanes);
        }

        // Blocks 0-3 and 4-7 of a group, N1 and N2 side by side, into halves
        // (in the block order 0 1 4 5 2 3 6 7) and back.
        inline __attribute__((always_inline)) Halves Split(__m256i first, __m256i second)
        {
            const __m256i a = _mm256_shuffle_epi32(first, 0xD8);
            const __m256i b = _mm256_shuffle_epi32(second, 0xD8);
            return { _mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b) };
        }

        inline __attribute__((always_inline)) void Join(const Halves &halves, __m256i &first, __m256i &second)
        {
            first = _mm256_shuffle_epi32(_mm256_unpacklo_epi64(halves.N1, halves.N2), 0xD8);
            second = _mm256_shuffle_epi32(_mm256_unpackhi_epi64(halves.N1, halves.N2), 0xD8);
        }

        // Groups of eight blocks side by side, so that their rounds overlap;
        // `blocks` may leave the last group short (masked loads and stores
        // touch nothing beyond it).
        template <int Groups, bool Encrypt>
        inline __attribute__((always_inline)) void TransformGroups(const uint8_t *in, uint8_t *out, size_t blocks, const gost_key_schedule *schedule,
                                    const SubstitutionTables &tables)
        {
            Halves state[Groups];
#pragma GCC unroll 4
            for (int g = 0; g < Groups; ++g)
            {
                const size_t groupBlocks = blocks - 8 * size_t(g);
                const int *group = reinterpret_cast<const int *>(in + 64 * g);
                state[g] = Split(_mm256_maskload_epi32(group, DwordMask(groupBlocks, 0)),
                    _mm256_maskload_epi32(group + 8, DwordMask(groupBlocks, 4)));
            }

#pragma GCC unroll 8
            for (int round = 0; round < 31; ++round)
            {
                const __m256i k = _mm256_set1_epi32(int(schedule->key[(Encrypt ? gost_encryption_key_order : gost_decryption_key_order)[round]]));
#pragma GCC unroll 4
                for (int g = 0; g < Groups; ++g)
                    state[g] = { Round(state[g].N1, k, state[g].N2, tables), state[g].N1 };
            }
            // The last round does not swap the halves.
            const __m256i k = _mm256_set1_epi32(int(schedule->key[(Encrypt ? gost_encryption_key_order : gost_decryption_key_order)[31]]));
#pragma GCC unroll 4
            for (int g = 0; g < Groups; ++g)
                state[g].N2 = Round(state[g].N1, k, state[g].N2, tables);

#pragma GCC unroll 4
            for (int g = 0; g < Groups; ++g)
            {
                const size_t groupBlocks = blocks - 8 * size_t(g);
                int *group = reinterpret_cast<int *>(out + 64 * g);
                __m256i first, second;
                Join(state[g], first, second);
                _mm256_maskstore_epi32(group, DwordMask(groupBlocks, 0), first);
                _mm256_maskstore_epi32(group + 8, DwordMask(groupBlocks, 4), second);
            }
        }

        template <bool Encrypt>
        __attribute__((noinline)) void TransformRun(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule)
        {
            const SubstitutionTables tables = MakeTables(schedule);
            for (; count >= 16; count -= 16, in += 128, out += 128)
                TransformGroups<2, Encrypt>(in, out, 16, schedule, tables);
            if (count > 8)
                TransformGroups<2, Encrypt>(in, out, count, schedule, tables);
            else if (count > 0)
                TransformGroups<1, Encrypt>(in, out, count, schedule, tables);
        }

        // The tables and the key words stayed in vector registers and, where
        // the compiler spilled them, in the frame of TransformRun, which lay
        // where crypto_wipe_vector_stack clears.
        template <bool Encrypt>
        void TransformRunAndWipe(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule)
        {
            TransformRun<Encrypt>(in, out, count, schedule);
            crypto_wipe_avx_registers();
            crypto_wipe_vector_stack();
        }
    }

    void gost_encrypt_blocks_avx2(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule)
    {
        TransformRunAndWipe<true>(in, out, count, schedule);
    }

    void gost_decrypt_blocks_avx2(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule)
    {
        TransformRunAndWipe<false>(in, out, count, schedule);
    }
}
