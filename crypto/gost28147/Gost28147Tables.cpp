/*
 * Defines the block cipher's default substitution boxes from the shared CryptoPro box macro.
 */
#include "crypto/gost28147/Gost28147.h"

#include "crypto/gost28147/CryptoProSbox.h"

namespace Varnholde
{
    const uint32_t gost_default_sbox[8][16] = VARNHOLDE_CRYPTOPRO_SBOX;
}
