#include "crypto/GrasshopperFast.h"

#include <string.h>

#include "crypto/CryptoWipe.h"
#include "crypto/Grasshopper.h"
#include "crypto/GrasshopperTransforms.h"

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

            CombinedTables();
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
            WorkingValue value = { 0, 0 };
            for (int i = 0; i < 8; ++i)
            {
                value.First = (value.First << 8) | standard[i];
                value.Second = (value.Second << 8) | standard[8 + i];
            }
            return value;
        }

        void FromWorking(WorkingValue value, uint8_t *standard)
        {
            for (int i = 0; i < 8; ++i)
            {
                standard[i] = static_cast<uint8_t>(value.First >> (56 - 8 * i));
                standard[8 + i] = static_cast<uint8_t>(value.Second >> (56 - 8 * i));
            }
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

        inline Lane Combine(const Lane (&table)[16][256], Lane state)
        {
            uint8_t bytes[16];
            StoreLane(state, bytes);
            Lane result = table[0][bytes[0]];
            GRASSHOPPER_UNROLL
            for (int i = 1; i < 16; ++i)
                result ^= table[i][bytes[i]];
            return result;
        }

        inline Lane Substitute(Lane state, const uint8_t (&table)[256])
        {
            uint8_t bytes[16];
            StoreLane(state, bytes);
            GRASSHOPPER_UNROLL
            for (int i = 0; i < 16; ++i)
                bytes[i] = table[bytes[i]];
            return LoadLane(bytes);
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
        const CombinedTables &tables = Tables();
        Lane state = LoadLane(in) ^ LoadLane(schedule->encrypt_keys[0]);
        GRASSHOPPER_UNROLL
        for (int round = 1; round < 10; ++round)
            state = Combine(tables.Encrypt, state) ^ LoadLane(schedule->encrypt_keys[round]);
        StoreLane(state, out);
    }

    void grasshopper_fast_decrypt_block(const grasshopper_fast_schedule *schedule, const uint8_t *in, uint8_t *out)
    {
        const CombinedTables &tables = Tables();

        // The state is carried through the rounds as L^-1 of the reference's
        // state. The first pass needs L^-1 alone: pi cancels the table's pi^-1.
        Lane state = Combine(tables.Decrypt, Substitute(LoadLane(in) ^ LoadLane(schedule->decrypt_keys[0]), grasshopper_pi));
        GRASSHOPPER_UNROLL
        for (int round = 1; round < 9; ++round)
            state = Combine(tables.Decrypt, state) ^ LoadLane(schedule->decrypt_keys[round]);
        state = Substitute(state, grasshopper_pi_inv) ^ LoadLane(schedule->decrypt_keys[9]);
        StoreLane(state, out);
    }
}
