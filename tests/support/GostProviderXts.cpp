/*
 * Encrypts and decrypts in place with XTS over the provider cipher. Process first encrypts every
 * unit's tweak in one call under the tweak key. It then rekeys the same cipher with the data key
 * and, for each 512-byte unit, builds one mask per block by repeated doubling, XORs the masks in,
 * runs the whole unit through the cipher in one call and XORs the masks again. SetKeys only copies
 * the keys; every Process call sets them on the cipher itself, so the key the cipher held before
 * the call does not matter.
 */
#include "tests/support/GostProviderXts.h"

#include <algorithm>
#include <cstring>
#include <endian.h>
#include <stdexcept>
#include <vector>

namespace Varnholde
{
    namespace
    {
        const size_t UnitSize = 512;
        const size_t BlockSize = 16;
        const size_t WordSize = 8;

        // A block as two 64-bit words, bytes 0 to 7 the low one, each
        // little-endian, as IEEE 1619 numbers the bits of the tweak.
        struct Tweak
        {
            uint64_t Low;
            uint64_t High;
        };

        // Reads 8 bytes as a little-endian number whatever the host's byte order; memcpy avoids an
        // unaligned load.
        uint64_t LoadLittleEndian(const uint8_t *bytes)
        {
            uint64_t word;
            std::memcpy(&word, bytes, WordSize);
            return le64toh(word);
        }

        // T := T * alpha in GF(2^128) (IEEE 1619, 5.2).
        void MultiplyByAlpha(Tweak &tweak)
        {
            // The bit shifted out at the top is folded back with 0x87, the low terms of x^128 +
            // x^7 + x^2 + x + 1. carry * 0x87 is either 0 or 0x87, so there is no branch. Example:
            // High 0x8000000000000000 and Low 0 become High 0 and Low 0x87.
            const uint64_t carry = tweak.High >> 63;
            tweak.High = (tweak.High << 1) | (tweak.Low >> 63);
            tweak.Low = (tweak.Low << 1) ^ (carry * 0x87);
        }

        // size must be a multiple of 8, and masks must hold size / 8 words. memcpy lets data be at
        // any alignment.
        void XorWords(uint8_t *data, const uint64_t *masks, size_t size)
        {
            for (size_t k = 0; k < size; k += WordSize)
            {
                uint64_t word;
                std::memcpy(&word, data + k, WordSize);
                word ^= masks[k / WordSize];
                std::memcpy(data + k, &word, WordSize);
            }
        }
    }

    GostProviderXts::GostProviderXts(const uint8_t *dataKey, const uint8_t *tweakKey)
    {
        SetKeys(dataKey, tweakKey);
    }

    void GostProviderXts::SetKeys(const uint8_t *dataKey, const uint8_t *tweakKey)
    {
        std::copy(dataKey, dataKey + DataKey.size(), DataKey.begin());
        std::copy(tweakKey, tweakKey + TweakKey.size(), TweakKey.begin());
    }

    void GostProviderXts::Encrypt(uint8_t *data, size_t size, uint64_t firstUnit)
    {
        Process(data, size, firstUnit, true);
    }

    void GostProviderXts::Decrypt(uint8_t *data, size_t size, uint64_t firstUnit)
    {
        Process(data, size, firstUnit, false);
    }

    void GostProviderXts::Process(uint8_t *data, size_t size, uint64_t unit, bool encrypt)
    {
        // Checked before any key is set, so a refused size leaves the cipher as it was.
        if (size % BlockSize != 0)
            throw std::invalid_argument("GostProviderXts: size must be a multiple of 16 bytes");

        // Rounds up: for example, 1040 bytes give (1040 + 511) / 512 = 3 units, and the last unit
        // is 16 bytes long.
        const size_t unitCount = (size + UnitSize - 1) / UnitSize;
        std::vector<uint8_t> tweaks(unitCount * BlockSize, 0);
        for (size_t i = 0; i < unitCount; ++i)
        {
            // Bytes 0 to 7 take unit + i, little-endian, and bytes 8 to 15 stay zero. The sum
            // wraps modulo 2^64, so unit 2^64 - 1 is followed by unit 0.
            for (size_t k = 0; k < 8; ++k)
                tweaks[i * BlockSize + k] = uint8_t((unit + i) >> (8 * k));
        }
        // All tweaks are encrypted before the data key is set, so each call rekeys the cipher only
        // twice.
        Cipher.SetKey(TweakKey.data());
        Cipher.Encrypt(tweaks.data(), tweaks.data(), tweaks.size());

        Cipher.SetKey(DataKey.data());
        // Room for one full unit: 32 blocks of two words each. A shorter last unit uses only the
        // front of the array.
        uint64_t masks[UnitSize / WordSize];
        for (size_t i = 0; i < unitCount; ++i)
        {
            const size_t offset = i * UnitSize;
            // Only the last unit can be shorter. offset is below size for every i < unitCount, so
            // the subtraction cannot wrap.
            const size_t unitSize = std::min(UnitSize, size - offset);
            uint8_t *unitData = data + offset;
            Tweak tweak { LoadLittleEndian(tweaks.data() + i * BlockSize), LoadLittleEndian(tweaks.data() + i * BlockSize + WordSize) };

            for (size_t block = 0; block < unitSize; block += BlockSize)
            {
                // The words are stored little-endian, so XorWords, which works on the bytes as
                // stored, applies the tweak in the standard's byte order.
                masks[block / WordSize] = htole64(tweak.Low);
                masks[block / WordSize + 1] = htole64(tweak.High);
                MultiplyByAlpha(tweak);
            }

            // One call per unit, as the system's mode makes one per unit.
            XorWords(unitData, masks, unitSize);
            if (encrypt)
                Cipher.Encrypt(unitData, unitData, unitSize);
            else
                Cipher.Decrypt(unitData, unitData, unitSize);
            // The same masks go in before and after the cipher, which makes Decrypt undo Encrypt
            // for the same keys and first unit.
            XorWords(unitData, masks, unitSize);
        }
    }
}
