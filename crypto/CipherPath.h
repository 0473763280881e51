#ifndef VARNHOLDE_CRYPTO_CIPHERPATH_H
#define VARNHOLDE_CRYPTO_CIPHERPATH_H

#include <cstddef>
#include <cstdint>

#include "crypto/gost28147/Gost28147.h"
#include "crypto/grasshopper/GrasshopperFast.h"
#include "crypto/xts/XtsRuns.h"
#include "crypto/xts/XtsWhitening.h"

// The block functions that encrypt runs of blocks, and the whitening of
// XTS, exist in a portable form, the reference, and in forms for the vector
// instruction sets of x86-64 processors. A path is one set of them; every
// path gives exactly the bytes of the portable one. The path in use is
// chosen once, at its first use, from what the processor reports (CPUID),
// never from the flags the program was built with.

namespace Varnholde
{
    enum class cipher_path
    {
        portable,
        avx2,   // AVX2
        avx512, // AVX-512 F, BW, VL, VBMI and VBMI2, GFNI, VPCLMULQDQ
    };

    struct cipher_path_functions
    {
        cipher_path path;
        const char *name;
        void (*gost_encrypt_blocks)(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule);
        void (*gost_decrypt_blocks)(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule);
        void (*grasshopper_encrypt_blocks)(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count);
        void (*grasshopper_decrypt_blocks)(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count);
        void (*xts_whiten_128)(uint8_t *data, uint8_t *whitening, size_t count, const uint8_t *tweak);
        void (*xts_whiten_64)(uint8_t *data, uint8_t *whitening, size_t count, const uint8_t *tweak);
        void (*gost_xts_encrypt_units)(uint8_t *data, size_t count, const gost_key_schedule *schedule, const uint8_t *tweaks,
            const uint8_t *unit_numbers);
        void (*gost_xts_decrypt_units)(uint8_t *data, size_t count, const gost_key_schedule *schedule, const uint8_t *tweaks,
            const uint8_t *unit_numbers);
        void (*grasshopper_xts_encrypt_blocks)(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count, const uint8_t *tweaks);
        void (*grasshopper_xts_decrypt_blocks)(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count, const uint8_t *tweaks);
    };

    // Whether this processor (and its operating system) can run the path;
    // always true for the portable one.
    bool cipher_path_supported(cipher_path path);

    // The functions of the fastest path this processor supports, unless a
    // test forced another.
    const cipher_path_functions &cipher_path_in_use();

    // Test hook, no option of the program: puts a supported path in use
    // instead of the chosen one, for calls that start afterwards; false, and
    // nothing changes, for a path this processor cannot run.
    bool cipher_path_force(cipher_path path);
}

#endif
