#ifndef VARNHOLDE_TESTS_SUPPORT_GOSTPROVIDERXTS_H
#define VARNHOLDE_TESTS_SUPPORT_GOSTPROVIDERXTS_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "tests/support/GostProviderCipher.h"

namespace Varnholde
{
    // XTS as IEEE 1619 defines it (no ciphertext stealing) over the OpenSSL
    // GOST provider's Kuznyechik, written apart from the system's mode to
    // compare with it: 512-byte data units, the tweak being the unit number
    // as 8 little-endian bytes and 8 zero bytes, encrypted with the second
    // key, then doubled from block to block. Unit numbers wrap modulo 2^64;
    // the last unit may be shorter. The benchmark measures it next to the
    // system's mode, so it doubles the tweak and applies it a 64-bit word at
    // a time, as a careful user of the provider would.
    //
    // One provider cipher serves both keys (all tweaks of a call first, then
    // the data): every further load of the provider in a process leaves
    // memory behind in OpenSSL.
    class GostProviderXts
    {
    public:
        GostProviderXts() = default;
        GostProviderXts(const uint8_t *dataKey, const uint8_t *tweakKey);

        // Two 32-byte keys: the data key, then the tweak key.
        void SetKeys(const uint8_t *dataKey, const uint8_t *tweakKey);

        // size is a multiple of 16.
        void Encrypt(uint8_t *data, size_t size, uint64_t firstUnit);
        void Decrypt(uint8_t *data, size_t size, uint64_t firstUnit);

    private:
        void Process(uint8_t *data, size_t size, uint64_t unit, bool encrypt);

        GostProviderCipher Cipher;
        std::array<uint8_t, 32> DataKey {};
        std::array<uint8_t, 32> TweakKey {};
    };
}

#endif
