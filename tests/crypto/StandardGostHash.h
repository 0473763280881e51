#ifndef VARNHOLDE_TESTS_CRYPTO_STANDARDGOSTHASH_H
#define VARNHOLDE_TESTS_CRYPTO_STANDARDGOSTHASH_H

#include <string.h>

#include "crypto/gosthash/GostHashEngine.h"
#include "tests/crypto/HexBytes.h"

namespace Varnholde
{
    // The GOST R 34.11-94 hash with the standard's key generation (A always
    // into a separate block) over the product's tables, cipher, psi and
    // framing. Only tests build it: it shows that everything but the in-place
    // A matches the standard with the CryptoPro parameters.
    namespace GostTest
    {
        inline void ApplyStandardA(uint8_t *block)
        {
            uint8_t shifted[32];
            gosthash_a(block, shifted);
            memcpy(block, shifted, sizeof(shifted));
        }

        typedef GostHashEngine<ApplyStandardA> StandardGostHashEngine;

        inline Bytes StandardGostHash(const Bytes &message)
        {
            gosthash_ctx ctx;
            gosthash_init(&ctx);
            StandardGostHashEngine::Update(message.data(), uint32_t(message.size()), &ctx);
            Bytes digest(32);
            StandardGostHashEngine::Final(&ctx, digest.data());
            return digest;
        }
    }
}

#endif
