#include "crypto/gost28147/Gost28147Vector.h"

#include <immintrin.h>

#include <cstring>

#include "crypto/gost28147/Gost28147Groups.h"
#include "crypto/wipe/VectorRegisterWipe.h"

// Built with AVX2 enabled for this file only; called only where the
// processor reports it.

namespace Varnholde
{
    namespace
    {
        // Eight blocks per register, two registers side by side.
        struct Avx2Lanes
        {
            typedef __m256i Vector;
            static constexpr size_t BlocksPerGroup = 8;
            static constexpr int MaxGroups = 2;

            // vpshufb takes one 16-byte table for every byte, so each of the
            // eight rows has a lookup of its own: byte p of a 32-bit word
            // holds the groups of rows 7 - 2p (low four bits) and 6 - 2p
            // (high four bits). Low[p] holds row 7 - 2p in the low four bits
            // of each entry, High[p] row 6 - 2p in the high four bits; both
            // halves of each register carry the same table.
            struct Tables
            {
                __m256i Low[4];
                __m256i High[4];
            };

            static __attribute__((always_inline)) Tables MakeTables(const gost_key_schedule *schedule)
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

                Tables tables;
                for (int p = 0; p < 4; ++p)
                {
                    tables.Low[p] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(rows[p])));
                    tables.High[p] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(rows[4 + p])));
                }
                crypto_wipe(rows, sizeof(rows));
                return tables;
            }

            static __attribute__((always_inline)) __m256i KeyWord(uint32_t word)
            {
                return _mm256_set1_epi32(int(word));
            }

            // An index byte with its top bit set makes vpshufb give 0: ORed
            // into the group values, OtherBytes(p) confines a lookup to byte
            // p of every 32-bit word.
            static __attribute__((always_inline)) __m256i OtherBytes(int p)
            {
                const uint32_t all = 0x80808080u;
                return _mm256_set1_epi32(int(all & ~(0xFFu << (8 * p))));
            }

            static __attribute__((always_inline)) __m256i Round(__m256i n, __m256i k, __m256i other, const Tables &tables)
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

            // The dwords of blocks firstBlock to firstBlock + 3 of a group of
            // `blocks`: block b is dwords 2b and 2b + 1.
            static __attribute__((always_inline)) __m256i DwordMask(size_t blocks, size_t firstBlock)
            {
                const size_t dwords = blocks <= firstBlock ? 0 : 2 * (blocks - firstBlock);
                const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
                return _mm256_cmpgt_epi32(_mm256_set1_epi32(dwords >= 8 ? 8 : int(dwords)), lanes);
            }

            // Blocks 0-3 and 4-7 of a group, N1 and N2 side by side, into
            // halves (in the block order 0 1 4 5 2 3 6 7) and back.
            template <class Whitening>
            static __attribute__((always_inline)) void Load(const uint8_t *in, size_t blocks, __m256i &n1, __m256i &n2, Whitening &whitening)
            {
                const int *words = reinterpret_cast<const int *>(in);
                const __m256i a = _mm256_shuffle_epi32(whitening.Apply(_mm256_maskload_epi32(words, DwordMask(blocks, 0))), 0xD8);
                const __m256i b = _mm256_shuffle_epi32(whitening.Apply(_mm256_maskload_epi32(words + 8, DwordMask(blocks, 4))), 0xD8);
                n1 = _mm256_unpacklo_epi64(a, b);
                n2 = _mm256_unpackhi_epi64(a, b);
            }

            template <class Whitening>
            static __attribute__((always_inline)) void Store(__m256i n1, __m256i n2, uint8_t *out, size_t blocks, Whitening &whitening)
            {
                int *words = reinterpret_cast<int *>(out);
                _mm256_maskstore_epi32(words, DwordMask(blocks, 0), whitening.Apply(_mm256_shuffle_epi32(_mm256_unpacklo_epi64(n1, n2), 0xD8)));
                _mm256_maskstore_epi32(words + 8, DwordMask(blocks, 4), whitening.Apply(_mm256_shuffle_epi32(_mm256_unpackhi_epi64(n1, n2), 0xD8)));
            }

            // Four blocks per register, each the one before times x^4; the
            // tops shifted out come back in times x^4 + x^3 + x + 1.
            struct XtsWhitening
            {
                explicit XtsWhitening(const uint8_t *tweak)
                {
                    uint64_t t;
                    std::memcpy(&t, tweak, sizeof(t));
                    const __m256i powers = _mm256_setr_epi64x(0, 1, 2, 3);
                    const __m256i value = _mm256_set1_epi64x(int64_t(t));
                    // None shifted out for x^0: vpsrlvq by 64 gives 0.
                    const __m256i high = _mm256_srlv_epi64(value, _mm256_sub_epi64(_mm256_set1_epi64x(64), powers));
                    Values = _mm256_xor_si256(_mm256_sllv_epi64(value, powers), Reduced(high));
                }

                static __attribute__((always_inline)) __m256i Reduced(__m256i high)
                {
                    return _mm256_xor_si256(_mm256_xor_si256(high, _mm256_slli_epi64(high, 1)),
                        _mm256_xor_si256(_mm256_slli_epi64(high, 3), _mm256_slli_epi64(high, 4)));
                }

                __m256i Apply(__m256i blocks)
                {
                    const __m256i whitened = _mm256_xor_si256(blocks, Values);
                    Values = _mm256_xor_si256(_mm256_slli_epi64(Values, 4), Reduced(_mm256_srli_epi64(Values, 60)));
                    return whitened;
                }

                __m256i Values;
            };

            static void WipeRegisters()
            {
                crypto_wipe_avx_registers();
            }
        };
    }

    void gost_encrypt_blocks_avx2(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule)
    {
        Gost28147Groups::TransformRunAndWipe<Avx2Lanes, true>(in, out, count, schedule);
    }

    void gost_decrypt_blocks_avx2(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule)
    {
        Gost28147Groups::TransformRunAndWipe<Avx2Lanes, false>(in, out, count, schedule);
    }

    void gost_xts_encrypt_units_avx2(uint8_t *data, size_t count, const gost_key_schedule *schedule, const uint8_t *tweaks,
        const uint8_t *unit_numbers)
    {
        Gost28147Groups::TransformXtsRunAndWipe<Avx2Lanes, true>(data, count, schedule, tweaks, unit_numbers);
    }

    void gost_xts_decrypt_units_avx2(uint8_t *data, size_t count, const gost_key_schedule *schedule, const uint8_t *tweaks,
        const uint8_t *unit_numbers)
    {
        Gost28147Groups::TransformXtsRunAndWipe<Avx2Lanes, false>(data, count, schedule, tweaks, unit_numbers);
    }
}
