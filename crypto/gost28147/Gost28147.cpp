/*
 * Implements the GOST 28147-89 block transform over key schedules whose substitution rows are the
 * default table XORed with a Stribog digest of the key. gost_set_key fills a schedule once, and
 * the encrypt and decrypt calls then only read it. Encryption and decryption share one block
 * routine and differ only in which 32-entry key order drives it. Runs of blocks go through a
 * four-wide routine first and finish the remainder one block at a time; both paths use the same
 * Round, so each block's bytes do not depend on which path handled it. gost_xor_key derives one
 * schedule's key words from another's.
 */
#include "crypto/gost28147/Gost28147.h"

#include "crypto/common/ByteOrder.h"
#include "crypto/stribog/Stribog.h"
#include "crypto/wipe/CryptoWipe.h"

namespace Varnholde
{
    namespace
    {
        // gost_set_key reads exactly this many key bytes, both for the digest and for K0 to K7.
        const int KeySize = 32;

        // Bit position of the nibble a row substitutes: row 0 gives 28 (bits 28-31), row 7 gives 0
        // (bits 0-3).
        int RowShift(int row)
        {
            return 28 - 4 * row;
        }

        // The entries are stored shifted into place, so OR assembles S(x).
        inline uint32_t Round(uint32_t n, uint32_t k, uint32_t other, const uint32_t sbox[8][16])
        {
            // The addition wraps modulo 2^32. Each nibble of x then picks an entry already sitting
            // at its own bit position, so no shift back is needed.
            uint32_t x = n + k;
            uint32_t y = sbox[0][x >> 28] | sbox[1][(x >> 24) & 15] | sbox[2][(x >> 20) & 15]
                | sbox[3][(x >> 16) & 15] | sbox[4][(x >> 12) & 15] | sbox[5][(x >> 8) & 15]
                | sbox[6][(x >> 4) & 15] | sbox[7][x & 15];
            // Rotation left by 11 within 32 bits; for example, y = 0x00100000 (bit 20) becomes
            // 0x80000000 (bit 31).
            return ((y << 11) | (y >> 21)) ^ other;
        }

        void TransformBlock(const uint8_t *in, uint8_t *out, const gost_key_schedule *schedule,
                            const uint8_t keyOrder[32])
        {
            uint32_t n1 = LoadLittleEndian32(in);
            uint32_t n2 = LoadLittleEndian32(in + 4);

            // Each round's result becomes the new N1, and the old N1 becomes the new N2.
            for (int round = 0; round < 31; ++round)
            {
                uint32_t next = Round(n1, schedule->key[keyOrder[round]], n2, schedule->sbox);
                n2 = n1;
                n1 = next;
            }
            // The last round does not swap the halves.
            n2 = Round(n1, schedule->key[keyOrder[31]], n2, schedule->sbox);

            StoreLittleEndian32(out, n1);
            StoreLittleEndian32(out + 4, n2);
        }

        // Four blocks side by side: one block's rounds form a chain of
        // dependent table loads, and interleaving four chains keeps the
        // processor busy. The halves are kept in separate variables so that
        // the compiler does not pack them into vector registers, which have
        // no table lookup.
        void TransformFourBlocks(const uint8_t *in, uint8_t *out, const gost_key_schedule *schedule,
                                 const uint8_t keyOrder[32])
        {
            uint32_t a1 = LoadLittleEndian32(in), a2 = LoadLittleEndian32(in + 4);
            uint32_t b1 = LoadLittleEndian32(in + 8), b2 = LoadLittleEndian32(in + 12);
            uint32_t c1 = LoadLittleEndian32(in + 16), c2 = LoadLittleEndian32(in + 20);
            uint32_t d1 = LoadLittleEndian32(in + 24), d2 = LoadLittleEndian32(in + 28);

            // All four blocks use the same key word in a round, so it is loaded once. Each lane
            // updates exactly as in TransformBlock, which keeps the output identical to four
            // single-block calls.
            for (int round = 0; round < 31; ++round)
            {
                uint32_t k = schedule->key[keyOrder[round]];
                uint32_t a = Round(a1, k, a2, schedule->sbox);
                uint32_t b = Round(b1, k, b2, schedule->sbox);
                uint32_t c = Round(c1, k, c2, schedule->sbox);
                uint32_t d = Round(d1, k, d2, schedule->sbox);
                a2 = a1;
                a1 = a;
                b2 = b1;
                b1 = b;
                c2 = c1;
                c1 = c;
                d2 = d1;
                d1 = d;
            }
            uint32_t k = schedule->key[keyOrder[31]];
            a2 = Round(a1, k, a2, schedule->sbox);
            b2 = Round(b1, k, b2, schedule->sbox);
            c2 = Round(c1, k, c2, schedule->sbox);
            d2 = Round(d1, k, d2, schedule->sbox);

            StoreLittleEndian32(out, a1);
            StoreLittleEndian32(out + 4, a2);
            StoreLittleEndian32(out + 8, b1);
            StoreLittleEndian32(out + 12, b2);
            StoreLittleEndian32(out + 16, c1);
            StoreLittleEndian32(out + 20, c2);
            StoreLittleEndian32(out + 24, d1);
            StoreLittleEndian32(out + 28, d2);
        }

        const int InterleavedBlocks = 4;

        void TransformBlockRun(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule,
                               const uint8_t keyOrder[32])
        {
            // For a count of 10, two passes of four cover eight blocks and the tail loop handles
            // the last two singly. Counts under four go straight to the tail.
            for (; count >= InterleavedBlocks; count -= InterleavedBlocks)
            {
                TransformFourBlocks(in, out, schedule, keyOrder);
                in += 8 * InterleavedBlocks;
                out += 8 * InterleavedBlocks;
            }
            for (; count > 0; --count, in += 8, out += 8)
                TransformBlock(in, out, schedule, keyOrder);
        }
    }

    uint32_t gost_round(uint32_t n, uint32_t k, uint32_t other, const uint32_t sbox[8][16])
    {
        return Round(n, k, other, sbox);
    }

    void gost_set_key(const uint8_t *key, gost_key_schedule *schedule)
    {
        stribog_ctx hash;
        uint8_t digest[64];
        // The schedule's table depends on the digest of the whole 32-byte key.
        stribog_init(&hash);
        stribog_update(&hash, key, KeySize);
        stribog_final(&hash, digest);

        // Column i takes digest word i; each row takes the nibble at the
        // position it substitutes, so every digest nibble is used once.
        for (int column = 0; column < 16; ++column)
        {
            uint32_t word = LoadLittleEndian32(digest + 4 * column);
            for (int row = 0; row < 8; ++row)
            {
                // Row 0 takes bits 28-31 of the word and row 7 takes bits 0-3. The XORed value is
                // then shifted to the position Round expects.
                uint32_t value = gost_default_sbox[row][column] ^ ((word >> RowShift(row)) & 15);
                schedule->sbox[row][column] = value << RowShift(row);
            }
        }

        // Read little-endian: key bytes 0-3 become K0 and bytes 28-31 become K7.
        for (int w = 0; w < 8; ++w)
            schedule->key[w] = LoadLittleEndian32(key + 4 * w);

        // The digest alone determines the table; the hash state reveals it.
        crypto_wipe(&hash, sizeof(hash));
        crypto_wipe(digest, sizeof(digest));
    }

    void gost_encrypt_block(const uint8_t *in, uint8_t *out, const gost_key_schedule *schedule)
    {
        TransformBlock(in, out, schedule, gost_encryption_key_order);
    }

    void gost_decrypt_block(const uint8_t *in, uint8_t *out, const gost_key_schedule *schedule)
    {
        TransformBlock(in, out, schedule, gost_decryption_key_order);
    }

    void gost_encrypt_blocks(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule)
    {
        TransformBlockRun(in, out, count, schedule, gost_encryption_key_order);
    }

    void gost_decrypt_blocks(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule)
    {
        TransformBlockRun(in, out, count, schedule, gost_decryption_key_order);
    }

    void gost_xor_key(const gost_key_schedule *source, gost_key_schedule *destination,
                      const uint8_t *data, uint32_t count)
    {
        // Returning here leaves the destination entirely unwritten, so its key words keep whatever
        // they held before.
        if (count == 0)
            return;

        // One 32-bit value is XORed into all eight key words alike; for example, data words 0x1
        // and 0x3 give a mix of 0x2.
        uint32_t mix = 0;
        for (uint32_t i = 0; i < count; ++i)
            mix ^= LoadLittleEndian32(data + 4 * i);

        for (int w = 0; w < 8; ++w)
            destination->key[w] = source->key[w] ^ mix;
    }
}
