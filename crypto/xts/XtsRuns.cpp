/*
 * Carries out XTS over runs of blocks in place. RunUnit has the cipher path in use whiten a unit
 * into a stack buffer, calls the block function, XORs the same values back and wipes the buffer.
 * xts_run_128 splits a run into 32-block units, each taking the next 16-byte tweak, while
 * xts_run_64 handles exactly one unit. Before each unit, the GOST entry points derive that unit's
 * key words from its unit number. The Grasshopper ones pass the schedule unchanged as the context
 * to thin adapters of type xts_block_function.
 */
#include "crypto/xts/XtsRuns.h"

#include <cstring>

#include "crypto/CipherPath.h"
#include "crypto/wipe/CryptoWipe.h"

namespace Varnholde
{
    namespace
    {
        // RunUnit's size must not exceed this, since whitening holds one unit's values.
        const size_t UnitBytes = 512;

        // data ^= whitening, word by word (sizes are whole blocks of 8 bytes).
        void XorInto(uint8_t *data, const uint8_t *whitening, size_t size)
        {
            // memcpy lets data and whitening be at any alignment without breaking aliasing rules.
            for (size_t i = 0; i < size; i += sizeof(uint64_t))
            {
                uint64_t word, mask;
                std::memcpy(&word, data + i, sizeof(word));
                std::memcpy(&mask, whitening + i, sizeof(mask));
                word ^= mask;
                std::memcpy(data + i, &word, sizeof(word));
            }
        }

        // One unit, or the start of one: whitened, ciphered, whitened again.
        void RunUnit(uint8_t *data, size_t size, const uint8_t *tweak, bool wide, xts_block_function cipher, const void *context)
        {
            uint8_t whitening[UnitBytes];
            const cipher_path_functions &path = cipher_path_in_use();
            if (wide)
                path.xts_whiten_128(data, whitening, size / 16, tweak);
            else
                path.xts_whiten_64(data, whitening, size / 8, tweak);
            // The block count comes from the byte size; a 512-byte unit is 32 wide blocks or 64
            // narrow ones.
            cipher(context, data, wide ? size / 16 : size / 8);
            // The second XOR uses the stored values rather than recomputing the tweak's powers.
            XorInto(data, whitening, size);
            crypto_wipe(whitening, sizeof(whitening));
        }

        struct GostContext
        {
            gost_key_schedule Schedule;
            bool Encrypt;
        };

        // Adapter of type xts_block_function that encrypts or decrypts in place according to the
        // Encrypt flag.
        void GostBlocks(const void *context, uint8_t *data, size_t count)
        {
            const GostContext &gost = *static_cast<const GostContext *>(context);
            if (gost.Encrypt)
                gost_encrypt_blocks(data, data, count, &gost.Schedule);
            else
                gost_decrypt_blocks(data, data, count, &gost.Schedule);
        }

        // A working schedule, each unit's key words in turn, wiped afterwards.
        void GostUnits(uint8_t *data, size_t count, const gost_key_schedule *schedule, const uint8_t *tweaks, const uint8_t *unitNumbers,
            bool encrypt)
        {
            GostContext context;
            // The copy carries the schedule's table. Each unit's key words are then rewritten from
            // the original schedule rather than from the previous unit's.
            context.Schedule = *schedule;
            context.Encrypt = encrypt;
            // Each pass takes up to 64 blocks with its own 8-byte tweak and 8-byte unit number;
            // count 100 runs a 64-block unit, then a 36-block one.
            for (; count > 0; tweaks += 8, unitNumbers += 8)
            {
                const size_t blocks = count < xts_unit_blocks_64 ? count : xts_unit_blocks_64;
                gost_xor_key(schedule, &context.Schedule, unitNumbers, 2);
                xts_run_64(data, blocks, tweaks, GostBlocks, &context);
                data += 8 * blocks;
                count -= blocks;
            }
            // Reached even when count is 0, so the copied schedule is always cleared.
            crypto_wipe(&context, sizeof(context));
        }

        void GrasshopperEncryptBlocks(const void *schedule, uint8_t *data, size_t count)
        {
            grasshopper_fast_encrypt_blocks(static_cast<const grasshopper_fast_schedule *>(schedule), data, count);
        }

        void GrasshopperDecryptBlocks(const void *schedule, uint8_t *data, size_t count)
        {
            grasshopper_fast_decrypt_blocks(static_cast<const grasshopper_fast_schedule *>(schedule), data, count);
        }
    }

    void xts_run_128(uint8_t *data, size_t count, const uint8_t *tweaks, xts_block_function cipher, const void *context)
    {
        // done advances by one unit while tweaks moves 16 bytes. Count 40 runs 32 blocks with the
        // first tweak, then 8 blocks at data + 512 with the second.
        for (size_t done = 0; done < count; done += xts_unit_blocks_128, tweaks += 16)
        {
            const size_t blocks = count - done < xts_unit_blocks_128 ? count - done : xts_unit_blocks_128;
            RunUnit(data + 16 * done, 16 * blocks, tweaks, true, cipher, context);
        }
    }

    void xts_run_64(uint8_t *data, size_t count, const uint8_t *tweak, xts_block_function cipher, const void *context)
    {
        // There is no splitting here, so count must be at most 64 for 8 * count to fit the
        // 512-byte whitening buffer.
        RunUnit(data, 8 * count, tweak, false, cipher, context);
    }

    void gost_xts_encrypt_units(uint8_t *data, size_t count, const gost_key_schedule *schedule, const uint8_t *tweaks,
        const uint8_t *unit_numbers)
    {
        GostUnits(data, count, schedule, tweaks, unit_numbers, true);
    }

    void gost_xts_decrypt_units(uint8_t *data, size_t count, const gost_key_schedule *schedule, const uint8_t *tweaks,
        const uint8_t *unit_numbers)
    {
        GostUnits(data, count, schedule, tweaks, unit_numbers, false);
    }

    void grasshopper_xts_encrypt_blocks(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count, const uint8_t *tweaks)
    {
        // The schedule itself is the context handed to the adapter.
        xts_run_128(data, count, tweaks, GrasshopperEncryptBlocks, schedule);
    }

    void grasshopper_xts_decrypt_blocks(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count, const uint8_t *tweaks)
    {
        xts_run_128(data, count, tweaks, GrasshopperDecryptBlocks, schedule);
    }
}
