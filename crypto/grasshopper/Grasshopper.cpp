/*
 * Implements the reference Grasshopper cipher on 16-byte blocks. Blocks and keys arrive in the
 * standard's byte order and are moved into working form by reversing each 8-byte half.
 * grasshopper_set_key must fill the schedule before either block function reads it. Encryption and
 * decryption apply ten round-key additions with nine S and L rounds between them.
 */
#include "crypto/grasshopper/Grasshopper.h"

#include <string.h>

#include "crypto/common/ByteOrder.h"
#include "crypto/grasshopper/GrasshopperTransforms.h"
#include "crypto/wipe/CryptoWipe.h"

namespace Varnholde
{
    namespace
    {
        using namespace GrasshopperTransforms;

        inline WorkingValue RoundKey(const grasshopper_key_schedule *schedule, int index)
        {
            return Load(schedule->round_keys[index]);
        }

        // Copies a block in the standard's order into working form. The
        // caller's input is never rewritten, so a separate output buffer
        // leaves the input intact.
        inline WorkingValue LoadBlock(const uint8_t *in)
        {
            uint8_t block[16];
            memcpy(block, in, sizeof(block));
            grasshopper_bswap64(block);
            grasshopper_bswap64(block + 8);
            return Load(block);
        }

        inline void StoreBlock(WorkingValue state, uint8_t *out)
        {
            Store(state, out);
            grasshopper_bswap64(out);
            grasshopper_bswap64(out + 8);
        }
    }

    void grasshopper_bswap64(uint8_t *data)
    {
        const uint32_t first = LoadLittleEndian32(data);
        const uint32_t second = LoadLittleEndian32(data + 4);
        // Both words are read before any byte is written, so the swap works in place: data[i]
        // takes byte 3 - i of second, which is original byte 7 - i.
        for (int i = 0; i < 4; ++i)
        {
            data[i] = static_cast<uint8_t>(second >> (24 - 8 * i));
            data[4 + i] = static_cast<uint8_t>(first >> (24 - 8 * i));
        }
    }

    void grasshopper_set_key(const uint8_t *key, grasshopper_key_schedule *schedule)
    {
        // Ci = L of the value whose last byte is i.
        WorkingValue constants[32];
        // The constants use i + 1, so C1..C32 come from the values 1 to 32.
        for (int i = 0; i < 32; ++i)
            constants[i] = TransformL({ 0, uint64_t(i + 1) });

        memcpy(schedule->round_keys, key, 32);
        // Half 0 goes to round_keys[0][0], half 1 to [0][8], half 2 to [1][0] and half 3 to
        // [1][8], so K1 and K2 are the key's two 16-byte halves.
        for (int half = 0; half < 4; ++half)
            grasshopper_bswap64(&schedule->round_keys[half / 2][8 * (half % 2)]);

        WorkingValue pair[2] = { RoundKey(schedule, 0), RoundKey(schedule, 1) };
        for (int i = 0; i < 32; ++i)
        {
            const WorkingValue next = TransformL(TransformS(pair[0] ^ constants[i])) ^ pair[1];
            pair[1] = pair[0];
            pair[0] = next;
            // Every eight Feistel steps the pair becomes the next two round keys: i = 7 fills keys
            // 2 and 3, and i = 31 fills keys 8 and 9.
            if (i % 8 == 7)
            {
                Store(pair[0], schedule->round_keys[2 + i / 8 * 2]);
                Store(pair[1], schedule->round_keys[3 + i / 8 * 2]);
            }
        }
        crypto_wipe(pair, sizeof(pair));
    }

    void grasshopper_encrypt_block(const grasshopper_key_schedule *schedule, const uint8_t *in, uint8_t *out)
    {
        WorkingValue state = LoadBlock(in) ^ RoundKey(schedule, 0);
        GRASSHOPPER_UNROLL
        for (int round = 1; round < 10; ++round)
            state = TransformL(TransformS(state)) ^ RoundKey(schedule, round);
        StoreBlock(state, out);
    }

    void grasshopper_decrypt_block(const grasshopper_key_schedule *schedule, const uint8_t *in, uint8_t *out)
    {
        // Decryption undoes encryption in reverse order, so it starts from the last key and
        // applies L^-1 before S^-1.
        WorkingValue state = LoadBlock(in) ^ RoundKey(schedule, 9);
        GRASSHOPPER_UNROLL
        for (int round = 8; round >= 0; --round)
            state = TransformSInverse(TransformLInverse(state)) ^ RoundKey(schedule, round);
        StoreBlock(state, out);
    }

    void grasshopper_xor_key(const grasshopper_key_schedule *source, grasshopper_key_schedule *destination, const uint8_t *data, size_t count)
    {
        // The mask starts at zero, so a count of 0 copies the source unchanged. The function reads
        // 8 * count bytes of data.
        uint8_t mask[8] = {};
        for (size_t block = 0; block < count; ++block)
            for (int i = 0; i < 8; ++i)
                mask[i] ^= data[8 * block + i];

        // The same 8-byte mask is applied to both halves of every round key.
        for (int key = 0; key < 10; ++key)
            for (int i = 0; i < 16; ++i)
                destination->round_keys[key][i] = source->round_keys[key][i] ^ mask[i % 8];
    }
}
