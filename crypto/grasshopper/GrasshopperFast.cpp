#include "crypto/grasshopper/GrasshopperFast.h"

#include <string.h>

#include "crypto/common/ByteOrder.h"
#include "crypto/grasshopper/Grasshopper.h"
#include "crypto/grasshopper/GrasshopperTransforms.h"
#include "crypto/wipe/CryptoWipe.h"

namespace Varnholde
{
    namespace
    {
        using namespace GrasshopperTransforms;

        // A 16-byte block in the standard's byte order, one vector register.
        typedef uint64_t Lane __attribute__((vector_size(16)));

        // Entry [i][x] is the block that holds x in byte i and zero elsewhere,
        // put through S and then L (encryption) or through S^-1 and then L^-1
        // (decryption). L being linear, one round's S and L come to the XOR
        // of sixteen entries.
        struct CombinedTables
        {
            alignas(64) Lane Encrypt[16][256];
            alignas(64) Lane Decrypt[16][256];

            // Out of line: inlined into the block functions through
            // Tables(), this one-time work costs their hot loops registers.
            __attribute__((noinline)) CombinedTables();
        };

        inline Lane LoadLane(const uint8_t *bytes)
        {
            Lane lane;
            memcpy(&lane, bytes, sizeof(lane));
            return lane;
        }

        inline void StoreLane(Lane lane, uint8_t *bytes)
        {
            memcpy(bytes, &lane, sizeof(lane));
        }

        // Conversions between the standard's byte order and working form.
        WorkingValue ToWorking(const uint8_t *standard)
        {
            return { LoadBigEndian64(standard), LoadBigEndian64(standard + 8) };
        }

        void FromWorking(WorkingValue value, uint8_t *standard)
        {
            StoreBigEndian64(standard, value.First);
            StoreBigEndian64(standard + 8, value.Second);
        }

        Lane TableEntry(int position, uint8_t substituted, bool inverse)
        {
            uint8_t block[16] = {};
            block[position] = substituted;
            const WorkingValue value = ToWorking(block);
            FromWorking(inverse ? TransformLInverse(value) : TransformL(value), block);
            return LoadLane(block);
        }

        CombinedTables::CombinedTables()
        {
            for (int position = 0; position < 16; ++position)
                for (int x = 0; x < 256; ++x)
                {
                    Encrypt[position][x] = TableEntry(position, grasshopper_pi[x], false);
                    Decrypt[position][x] = TableEntry(position, grasshopper_pi_inv[x], true);
                }
        }

        // Built on first use; the initialisation of a local static is
        // thread-safe, and afterwards the tables are only read.
        const CombinedTables &Tables()
        {
            static const CombinedTables tables;
            return tables;
        }

        // Byte k (0 to 7) of a 64-bit lane, in memory order.
        constexpr int ByteShift(int k)
        {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return 8 * k;
#else
            return 56 - 8 * k;
#endif
        }

        // Replaces every state by the XOR of the sixteen table entries that its
        // bytes select. The bytes come from the two 64-bit lanes in registers;
        // several states side by side keep the table loads of independent
        // blocks in flight together.
        template <int N>
        inline void Combine(const Lane (&table)[16][256], Lane (&state)[N])
        {
            uint64_t first[N], second[N];
            Lane result[N];
            GRASSHOPPER_UNROLL
            for (int n = 0; n < N; ++n)
            {
                first[n] = state[n][0];
                second[n] = state[n][1];
                result[n] = table[0][first[n] >> ByteShift(0) & 0xFF];
            }
            GRASSHOPPER_UNROLL
            for (int k = 1; k < 8; ++k)
                GRASSHOPPER_UNROLL
                for (int n = 0; n < N; ++n)
                    result[n] ^= table[k][first[n] >> ByteShift(k) & 0xFF];
            GRASSHOPPER_UNROLL
            for (int k = 0; k < 8; ++k)
                GRASSHOPPER_UNROLL
                for (int n = 0; n < N; ++n)
                    result[n] ^= table[8 + k][second[n] >> ByteShift(k) & 0xFF];
            GRASSHOPPER_UNROLL
            for (int n = 0; n < N; ++n)
                state[n] = result[n];
        }

        inline uint64_t SubstituteBytes(uint64_t lane, const uint8_t (&table)[256])
        {
            uint64_t result = 0;
            GRASSHOPPER_UNROLL
            for (int k = 0; k < 8; ++k)
                result |= uint64_t(table[lane >> ByteShift(k) & 0xFF]) << ByteShift(k);
            return result;
        }

        template <int N>
        inline void Substitute(Lane (&state)[N], const uint8_t (&table)[256])
        {
            GRASSHOPPER_UNROLL
            for (int n = 0; n < N; ++n)
            {
                const Lane substituted = { SubstituteBytes(state[n][0], table), SubstituteBytes(state[n][1], table) };
                state[n] = substituted;
            }
        }

        template <int N>
        inline void AddRoundKey(Lane (&state)[N], const uint8_t *roundKey)
        {
            const Lane key = LoadLane(roundKey);
            GRASSHOPPER_UNROLL
            for (int n = 0; n < N; ++n)
                state[n] ^= key;
        }

        template <int N>
        inline void Encrypt(const grasshopper_fast_schedule *schedule, Lane (&state)[N])
        {
            const CombinedTables &tables = Tables();
            AddRoundKey(state, schedule->encrypt_keys[0]);
            GRASSHOPPER_UNROLL
            for (int round = 1; round < 10; ++round)
            {
                Combine(tables.Encrypt, state);
                AddRoundKey(state, schedule->encrypt_keys[round]);
            }
        }

        // The state is carried through the rounds as L^-1 of the reference's
        // state, which lets each round's S^-1 and the next round's L^-1 share
        // one table pass. The first pass needs L^-1 alone: pi cancels the
        // table's pi^-1.
        template <int N>
        inline void Decrypt(const grasshopper_fast_schedule *schedule, Lane (&state)[N])
        {
            const CombinedTables &tables = Tables();
            AddRoundKey(state, schedule->decrypt_keys[0]);
            Substitute(state, grasshopper_pi);
            Combine(tables.Decrypt, state);
            GRASSHOPPER_UNROLL
            for (int round = 1; round < 9; ++round)
            {
                Combine(tables.Decrypt, state);
                AddRoundKey(state, schedule->decrypt_keys[round]);
            }
            Substitute(state, grasshopper_pi_inv);
            AddRoundKey(state, schedule->decrypt_keys[9]);
        }

        // One block from in to out; the input is read whole before the output
        // is written.
        template <void (*Transform)(const grasshopper_fast_schedule *, Lane (&)[1])>
        inline void TransformBlock(const grasshopper_fast_schedule *schedule, const uint8_t *in, uint8_t *out)
        {
            Lane state[1] = { LoadLane(in) };
            Transform(schedule, state);
            StoreLane(state[0], out);
        }

        // Consecutive blocks in place, four at a time.
        template <void (*TransformFour)(const grasshopper_fast_schedule *, Lane (&)[4]), void (*TransformOne)(const grasshopper_fast_schedule *, Lane (&)[1])>
        inline void TransformBlocks(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count)
        {
            for (; count >= 4; count -= 4, data += 64)
            {
                Lane state[4] = { LoadLane(data), LoadLane(data + 16), LoadLane(data + 32), LoadLane(data + 48) };
                TransformFour(schedule, state);
                for (int n = 0; n < 4; ++n)
                    StoreLane(state[n], data + 16 * n);
            }
            for (; count > 0; --count, data += 16)
                TransformBlock<TransformOne>(schedule, data, data);
        }
    }

    void grasshopper_fast_set_key(const uint8_t *key, grasshopper_fast_schedule *schedule)
    {
        grasshopper_key_schedule reference;
        grasshopper_set_key(key, &reference);

        WorkingValue roundKey;
        for (int j = 0; j < 10; ++j)
        {
            roundKey = Load(reference.round_keys[j]);
            FromWorking(roundKey, schedule->encrypt_keys[j]);

            // decrypt_keys[k] serves K(10 - k): plain at both ends, under L^-1
            // for the inner rounds.
            const int k = 9 - j;
            FromWorking(k == 0 || k == 9 ? roundKey : TransformLInverse(roundKey), schedule->decrypt_keys[k]);
        }

        crypto_wipe(&roundKey, sizeof(roundKey));
        crypto_wipe(&reference, sizeof(reference));
    }

    void grasshopper_fast_encrypt_block(const grasshopper_fast_schedule *schedule, const uint8_t *in, uint8_t *out)
    {
        TransformBlock<Encrypt<1>>(schedule, in, out);
    }

    void grasshopper_fast_decrypt_block(const grasshopper_fast_schedule *schedule, const uint8_t *in, uint8_t *out)
    {
        TransformBlock<Decrypt<1>>(schedule, in, out);
    }

    void grasshopper_fast_encrypt_blocks(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count)
    {
        TransformBlocks<Encrypt<4>, Encrypt<1>>(schedule, data, count);
    }

    void grasshopper_fast_decrypt_blocks(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count)
    {
        TransformBlocks<Decrypt<4>, Decrypt<1>>(schedule, data, count);
    }
}
