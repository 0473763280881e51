#ifndef VARNHOLDE_CRYPTO_PBKDF2_H
#define VARNHOLDE_CRYPTO_PBKDF2_H

#include <cstdint>

// HMAC (RFC 2104) and PBKDF2 (RFC 2898, section 5.2) over the system's three
// hashes. Each hash is driven through its own init, update and final
// functions, so the GOST R 34.11-2012 and GOST R 34.11-94 variants carry the
// departures of those functions from their standards: they are the volume
// format's, not the RFCs' over standard hashes. The Whirlpool variants are
// exactly the RFCs'.
//
// Lengths are byte counts; a length of 0 or less counts as 0. Every
// temporary that holds key material is wiped before returning.

namespace Varnholde
{
    // HMAC over GOST R 34.11-2012 (64-byte blocks and digest); writes 64 bytes.
    void hmac_stribog(const uint8_t *key, int32_t keyLength, const uint8_t *data, int32_t dataLength, uint8_t *out);

    // HMAC over GOST R 34.11-94 (32-byte blocks and digest); writes 32 bytes.
    void hmac_gosthash(const uint8_t *key, int32_t keyLength, const uint8_t *data, int32_t dataLength, uint8_t *out);

    // HMAC over Whirlpool (64-byte blocks and digest); writes the first
    // min(outLength, 64) bytes, nothing when outLength is 0 or less.
    void hmac_whirlpool(const uint8_t *key, int32_t keyLength, const uint8_t *data, int32_t dataLength, uint8_t *out, int32_t outLength);

    // The block T_i of PBKDF2 (RFC 2898 function F), blockIndex counting from
    // 1; writes one digest (64 bytes, 32 for GOST R 34.11-94). Salts of any
    // length are taken.
    void pbkdf2_block_stribog(const uint8_t *password, int32_t passwordLength, const uint8_t *salt, int32_t saltLength, int32_t iterations, uint8_t *out, uint32_t blockIndex);
    void pbkdf2_block_gosthash(const uint8_t *password, int32_t passwordLength, const uint8_t *salt, int32_t saltLength, int32_t iterations, uint8_t *out, uint32_t blockIndex);
    void pbkdf2_block_whirlpool(const uint8_t *password, int32_t passwordLength, const uint8_t *salt, int32_t saltLength, int32_t iterations, uint8_t *out, uint32_t blockIndex);

    // Writes exactly outLength bytes of derived key from blocks 1, 2, ...
    // An iteration count below 1 counts as 1.
    void pbkdf2_stribog(const uint8_t *password, int32_t passwordLength, const uint8_t *salt, int32_t saltLength, int32_t iterations, uint8_t *out, int32_t outLength);
    void pbkdf2_gosthash(const uint8_t *password, int32_t passwordLength, const uint8_t *salt, int32_t saltLength, int32_t iterations, uint8_t *out, int32_t outLength);
    void pbkdf2_whirlpool(const uint8_t *password, int32_t passwordLength, const uint8_t *salt, int32_t saltLength, int32_t iterations, uint8_t *out, int32_t outLength);
}

#endif
