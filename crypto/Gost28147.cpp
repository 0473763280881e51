/*
 * Implements the portable GOST 28147 block cipher. gost_set_key builds a schedule of eight key
 * words and a substitution table derived from the Stribog hash of the key. The block functions run
 * 32 rounds of gost_round over the two little-endian halves of a block. Encryption and decryption
 * share TransformBlock and differ only in the order of the key words. gost_xor_key writes key
 * words equal to the source's XORed with one mixed word and leaves the table of the destination as
 * it was.
 */
#include "crypto/Gost28147.h"

#include "crypto/CryptoWipe.h"
#include "crypto/Stribog.h"

namespace Varnholde
{
    namespace
    {
        const int KeySize = 32;

        // Key word used in each of the 32 rounds.
        const uint8_t EncryptionKeyOrder[32] =
        {
            0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
            0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0,
        };
        // Decryption uses encryption's order backwards: K0 to K7 once, then K7 to K0 three times.
        const uint8_t DecryptionKeyOrder[32] =
        {
            0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0,
            7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0,
        };

        uint32_t LoadLittleEndian32(const uint8_t *source)
        {
            return uint32_t(source[0]) | uint32_t(source[1]) << 8 | uint32_t(source[2]) << 16
                | uint32_t(source[3]) << 24;
        }

        void StoreLittleEndian32(uint8_t *target, uint32_t value)
        {
            target[0] = uint8_t(value);
            target[1] = uint8_t(value >> 8);
            target[2] = uint8_t(value >> 16);
            target[3] = uint8_t(value >> 24);
        }

        // Row 0 substitutes the top nibble (shift 28) and row 7 the lowest (shift 0); row 2, for
        // example, gives 20.
        int RowShift(int row)
        {
            return 28 - 4 * row;
        }

        void TransformBlock(const uint8_t *in, uint8_t *out, const gost_key_schedule *schedule,
                            const uint8_t keyOrder[32])
        {
            uint32_t n1 = LoadLittleEndian32(in);
            uint32_t n2 = LoadLittleEndian32(in + 4);

            // Each of the first 31 rounds swaps: the round output becomes N1 and the old N1
            // becomes N2.
            for (int round = 0; round < 31; ++round)
            {
                uint32_t next = gost_round(n1, schedule->key[keyOrder[round]], n2, schedule->sbox);
                n2 = n1;
                n1 = next;
            }
            // The last round does not swap the halves.
            n2 = gost_round(n1, schedule->key[keyOrder[31]], n2, schedule->sbox);

            StoreLittleEndian32(out, n1);
            StoreLittleEndian32(out + 4, n2);
        }
    }

    uint32_t gost_round(uint32_t n, uint32_t k, uint32_t other, const uint32_t sbox[8][16])
    {
        // The addition wraps modulo 2^32 because both operands are unsigned 32-bit values.
        uint32_t x = n + k;
        // The entries are stored shifted into place, so OR assembles S(x).
        uint32_t y = sbox[0][x >> 28] | sbox[1][(x >> 24) & 15] | sbox[2][(x >> 20) & 15]
            | sbox[3][(x >> 16) & 15] | sbox[4][(x >> 12) & 15] | sbox[5][(x >> 8) & 15]
            | sbox[6][(x >> 4) & 15] | sbox[7][x & 15];
        // Rotates left by 11 within 32 bits, then XORs the result into the other half.
        return ((y << 11) | (y >> 21)) ^ other;
    }

    void gost_set_key(const uint8_t *key, gost_key_schedule *schedule)
    {
        stribog_ctx hash;
        uint8_t digest[64];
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
                // The default entry XORed with one 4-bit digest nibble stays within 0 to 15; row 0
                // of column 3, for example, uses bits 28 to 31 of digest word 3.
                uint32_t value = gost_default_sbox[row][column] ^ ((word >> RowShift(row)) & 15);
                schedule->sbox[row][column] = value << RowShift(row);
            }
        }

        // The key words are read little-endian from the 32 key bytes, independently of the hash.
        for (int w = 0; w < 8; ++w)
            schedule->key[w] = LoadLittleEndian32(key + 4 * w);

        // The digest alone determines the table; the hash state reveals it.
        crypto_wipe(&hash, sizeof(hash));
        crypto_wipe(digest, sizeof(digest));
    }

    void gost_encrypt_block(const uint8_t *in, uint8_t *out, const gost_key_schedule *schedule)
    {
        TransformBlock(in, out, schedule, EncryptionKeyOrder);
    }

    void gost_decrypt_block(const uint8_t *in, uint8_t *out, const gost_key_schedule *schedule)
    {
        TransformBlock(in, out, schedule, DecryptionKeyOrder);
    }

    void gost_xor_key(const gost_key_schedule *source, gost_key_schedule *destination,
                      const uint8_t *data, uint32_t count)
    {
        // With no data the destination keeps its previous key words rather than taking the
        // source's.
        if (count == 0)
            return;

        // Every data word folds into one word by XOR, so the words A and B apply A^B to each key
        // word; data must hold 4 * count bytes.
        uint32_t mix = 0;
        for (uint32_t i = 0; i < count; ++i)
            mix ^= LoadLittleEndian32(data + 4 * i);

        for (int w = 0; w < 8; ++w)
            destination->key[w] = source->key[w] ^ mix;
    }
}
