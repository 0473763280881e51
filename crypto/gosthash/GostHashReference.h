#ifndef VARNHOLDE_CRYPTO_GOSTHASHREFERENCE_H
#define VARNHOLDE_CRYPTO_GOSTHASHREFERENCE_H

#include <cstdint>

namespace Varnholde
{
    // The GOST R 34.11-94 step in its plain form: a round that substitutes
    // nibble by nibble and psi as a byte shift. The table-driven round and
    // the word-ring psi of gosthash_step must match it bit for bit.
    uint32_t gosthash_round_reference(uint32_t a, uint32_t k, uint32_t c);
    void gosthash_encrypt_reference(const uint8_t *block, uint8_t *out, const uint8_t *key);
    void gosthash_step_reference(uint8_t *H, const uint8_t *M);
}

#endif
