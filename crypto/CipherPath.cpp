/*
 * Holds one table of function pointers for each instruction-set path and hands out the one in use
 * through an atomic pointer. FastestSupported tries AVX-512 and then AVX2, and takes the first one
 * the processor confirms; otherwise it takes the portable table. InUse stores that choice at its
 * first call, and cipher_path_force may later replace it with the table of any supported path. Off
 * x86-64 only the portable table exists, and FunctionsOf maps every path to it.
 */
#include "crypto/CipherPath.h"

#include <atomic>
#include <initializer_list>

#if defined(__x86_64__)
#include "crypto/gost28147/Gost28147Vector.h"
#include "crypto/grasshopper/GrasshopperVector.h"
#include "crypto/xts/XtsWhiteningVector.h"
#endif

namespace Varnholde
{
    namespace
    {
        // The fallback of FunctionsOf and FastestSupported, and the only table built off x86-64.
        const cipher_path_functions PortablePath = {
            cipher_path::portable, "portable",
            gost_encrypt_blocks, gost_decrypt_blocks,
            grasshopper_fast_encrypt_blocks, grasshopper_fast_decrypt_blocks,
            xts_whiten_128, xts_whiten_64,
            gost_xts_encrypt_units, gost_xts_decrypt_units,
            grasshopper_xts_encrypt_blocks, grasshopper_xts_decrypt_blocks,
        };

#if defined(__x86_64__)
        // Grasshopper keeps the portable table path here: without GFNI and
        // vpermi2b, a byte-sliced form needs sixteen vpshufb for each of its
        // substitutions and four instructions for each product, more than
        // the table path's lookups, and so its XTS whitens through memory. The
        // whitening alone costs little next to GOST at this speed.
        const cipher_path_functions Avx2Path = {
            cipher_path::avx2, "AVX2",
            gost_encrypt_blocks_avx2, gost_decrypt_blocks_avx2,
            grasshopper_fast_encrypt_blocks, grasshopper_fast_decrypt_blocks,
            xts_whiten_128, xts_whiten_64,
            gost_xts_encrypt_units_avx2, gost_xts_decrypt_units_avx2,
            grasshopper_xts_encrypt_blocks, grasshopper_xts_decrypt_blocks,
        };

        // Only this table swaps in vector forms of Grasshopper and of the whitening, so it is
        // taken only when all seven features checked in cipher_path_supported are present.
        const cipher_path_functions Avx512Path = {
            cipher_path::avx512, "AVX-512",
            gost_encrypt_blocks_avx512, gost_decrypt_blocks_avx512,
            grasshopper_encrypt_blocks_avx512, grasshopper_decrypt_blocks_avx512,
            xts_whiten_128_avx512, xts_whiten_64_avx512,
            gost_xts_encrypt_units_avx512, gost_xts_decrypt_units_avx512,
            grasshopper_xts_encrypt_blocks_avx512, grasshopper_xts_decrypt_blocks_avx512,
        };
#endif

        const cipher_path_functions &FunctionsOf(cipher_path path)
        {
#if defined(__x86_64__)
            if (path == cipher_path::avx512)
                return Avx512Path;
            if (path == cipher_path::avx2)
                return Avx2Path;
#endif
            (void) path;
            // Off x86-64 the parameter would otherwise go unused, and any path yields the portable
            // table.
            return PortablePath;
        }

        const cipher_path_functions *FastestSupported()
        {
            // The order matters: a processor with both sets gets AVX-512; the portable path needs
            // no check.
            for (cipher_path path : { cipher_path::avx512, cipher_path::avx2 })
            {
                if (cipher_path_supported(path))
                    return &FunctionsOf(path);
            }
            return &PortablePath;
        }

        // Chosen at the first use; the initialisation of a local static is
        // thread-safe.
        std::atomic<const cipher_path_functions *> &InUse()
        {
            static std::atomic<const cipher_path_functions *> inUse(FastestSupported());
            return inUse;
        }
    }

    bool cipher_path_supported(cipher_path path)
    {
        switch (path)
        {
        case cipher_path::portable:
            return true;
#if defined(__x86_64__)
        case cipher_path::avx2:
            // __builtin_cpu_init makes the feature query valid even when this runs before static
            // constructors, as it may from the initialiser of InUse.
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
        case cipher_path::avx512:
            __builtin_cpu_init();
            // All seven must hold: a processor with AVX-512F but without GFNI, for example, falls
            // back to AVX2.
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
                && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi")
                && __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("gfni")
                && __builtin_cpu_supports("vpclmulqdq");
#endif
        default:
            // Paths this build does not know, avx2 and avx512 among them off x86-64, report false,
            // so cipher_path_force refuses them.
            return false;
        }
    }

    const cipher_path_functions &cipher_path_in_use()
    {
        return *InUse().load(std::memory_order_acquire);
    }

    bool cipher_path_force(cipher_path path)
    {
        if (!cipher_path_supported(path))
            return false;

        InUse().store(&FunctionsOf(path), std::memory_order_release);
        return true;
    }
}
