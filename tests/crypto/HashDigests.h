#ifndef VARNHOLDE_TESTS_CRYPTO_HASHDIGESTS_H
#define VARNHOLDE_TESTS_CRYPTO_HASHDIGESTS_H

#include <vector>

#include "crypto/gosthash/GostHash.h"
#include "crypto/stribog/Stribog.h"
#include "crypto/whirlpool/Whirlpool.h"
#include "tests/crypto/HexBytes.h"

namespace Varnholde
{
    // Digests of the system's hashes as their callers drive them: init, one
    // update per piece in order, final. Where a message is cut into updates
    // matters to the GOST hashes, so tests name the pieces.

    inline Bytes StribogDigest(const std::vector<Bytes> &pieces)
    {
        stribog_ctx ctx;
        stribog_init(&ctx);
        for (const Bytes &piece : pieces)
            stribog_update(&ctx, piece.data(), uint32_t(piece.size()));
        Bytes digest(64);
        stribog_final(&ctx, digest.data());
        return digest;
    }

    inline Bytes StribogDigest(const Bytes &message)
    {
        return StribogDigest(std::vector<Bytes> { message });
    }

    inline Bytes GostHashDigest(const std::vector<Bytes> &pieces)
    {
        gosthash_ctx ctx;
        gosthash_init(&ctx);
        for (const Bytes &piece : pieces)
            gosthash_update(piece.data(), uint32_t(piece.size()), &ctx);
        Bytes digest(32);
        gosthash_final(&ctx, digest.data());
        return digest;
    }

    inline Bytes GostHashDigest(const Bytes &message)
    {
        return GostHashDigest(std::vector<Bytes> { message });
    }

    // whirlpool_add takes its length in bits.
    inline Bytes WhirlpoolDigest(const std::vector<Bytes> &pieces)
    {
        whirlpool_ctx ctx;
        whirlpool_init(&ctx);
        for (const Bytes &piece : pieces)
            whirlpool_add(piece.data(), uint32_t(piece.size() * 8), &ctx);
        Bytes digest(64);
        whirlpool_finalize(&ctx, digest.data());
        return digest;
    }
}

#endif
