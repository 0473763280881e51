#include "tests/support/GostProviderXts.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace Varnholde
{
    namespace
    {
        const size_t UnitSize = 512;
        const size_t BlockSize = 16;

        // T := T * alpha in GF(2^128), byte 0 least significant (IEEE 1619, 5.2).
        void MultiplyByAlpha(uint8_t *tweak)
        {
            uint8_t carry = 0;
            for (size_t k = 0; k < BlockSize; ++k)
            {
                const uint8_t next = tweak[k] >> 7;
                tweak[k] = uint8_t((tweak[k] << 1) | carry);
                carry = next;
            }
            if (carry)
                tweak[0] ^= 0x87;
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
        if (size % BlockSize != 0)
            throw std::invalid_argument("GostProviderXts: size must be a multiple of 16 bytes");

        const size_t unitCount = (size + UnitSize - 1) / UnitSize;
        std::vector<uint8_t> tweaks(unitCount * BlockSize, 0);
        for (size_t i = 0; i < unitCount; ++i)
        {
            for (size_t k = 0; k < 8; ++k)
                tweaks[i * BlockSize + k] = uint8_t((unit + i) >> (8 * k));
        }
        Cipher.SetKey(TweakKey.data());
        Cipher.Encrypt(tweaks.data(), tweaks.data(), tweaks.size());

        Cipher.SetKey(DataKey.data());
        uint8_t masks[UnitSize];
        for (size_t i = 0; i < unitCount; ++i)
        {
            const size_t offset = i * UnitSize;
            const size_t unitSize = std::min(UnitSize, size - offset);
            uint8_t *unitData = data + offset;
            uint8_t *tweak = tweaks.data() + i * BlockSize;

            for (size_t block = 0; block < unitSize; block += BlockSize)
            {
                std::copy(tweak, tweak + BlockSize, masks + block);
                MultiplyByAlpha(tweak);
            }

            // One call per unit, as the system's mode makes one per unit.
            for (size_t k = 0; k < unitSize; ++k)
                unitData[k] ^= masks[k];
            if (encrypt)
                Cipher.Encrypt(unitData, unitData, unitSize);
            else
                Cipher.Decrypt(unitData, unitData, unitSize);
            for (size_t k = 0; k < unitSize; ++k)
                unitData[k] ^= masks[k];
        }
    }
}
