#include "volume/EncryptionModeXTS.h"

#include <algorithm>

#include "crypto/common/ByteOrder.h"
#include "crypto/wipe/CryptoWipe.h"
#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Tweaks and working schedules are key material: they are wiped on
        // every way out of a call, an exception included. The
        // primitives' wipe (explicit_bzero) is as sure as Memory::Erase and
        // costs less on the single-sector requests that dominate reads.
        class ErasedOnExit
        {
        public:
            ErasedOnExit (void* block, size_t size) : Block (block), BlockSize (size) { }
            ErasedOnExit (const ErasedOnExit&) = delete;
            ErasedOnExit& operator= (const ErasedOnExit&) = delete;
            ~ErasedOnExit () { crypto_wipe (Block, BlockSize); }

        private:
            void* Block;
            size_t BlockSize;
        };

        // The number of units, whole or the last part of one, that the next
        // `length` bytes hold, at most `limit`.
        size_t UnitsIn (uint64 length, size_t limit)
        {
            const uint64 units = (length + EncryptionModeXTS::DataUnitSize - 1) / EncryptionModeXTS::DataUnitSize;
            return units < limit ? static_cast<size_t> (units) : limit;
        }

        // Room for the working schedule of an 8-byte-block cipher (GOST
        // 28147-89 needs 544 bytes).
        const size_t NarrowScheduleCapacity = 1024;
    }

    void EncryptionModeXTS::Encrypt (byte* data, uint64 length) const
    {
        EncryptBuffer (data, length, 0);
    }

    void EncryptionModeXTS::Decrypt (byte* data, uint64 length) const
    {
        DecryptBuffer (data, length, 0);
    }

    void EncryptionModeXTS::EncryptSectorsSingleThread (byte* data, uint64 sectorIndex, uint64 sectorCount, size_t sectorSize) const
    {
        EncryptBuffer (data, sectorCount * sectorSize, sectorIndex * sectorSize / DataUnitSize);
    }

    void EncryptionModeXTS::DecryptSectorsSingleThread (byte* data, uint64 sectorIndex, uint64 sectorCount, size_t sectorSize) const
    {
        DecryptBuffer (data, sectorCount * sectorSize, sectorIndex * sectorSize / DataUnitSize);
    }

    void EncryptionModeXTS::EncryptBuffer (byte* data, uint64 length, uint64 startUnit) const
    {
        // Without ciphers the loop below would hand the plaintext back as
        // ciphertext.
        ValidateState();
        CheckWholeBlocks (length);

        for (size_t i = 0; i < Ciphers.size(); ++i)
        {
            if (Ciphers[i]->GetBlockSize() == 8)
                ProcessNarrow (*Ciphers[i], *SecondaryCiphers[i], data, length, startUnit, true);
            else
                ProcessWide (*Ciphers[i], *SecondaryCiphers[i], data, length, startUnit, true);
        }
    }

    void EncryptionModeXTS::DecryptBuffer (byte* data, uint64 length, uint64 startUnit) const
    {
        ValidateState();
        CheckWholeBlocks (length);

        for (size_t i = Ciphers.size(); i-- > 0; )
        {
            if (Ciphers[i]->GetBlockSize() == 8)
                ProcessNarrow (*Ciphers[i], *SecondaryCiphers[i], data, length, startUnit, false);
            else
                ProcessWide (*Ciphers[i], *SecondaryCiphers[i], data, length, startUnit, false);
        }
    }

    void EncryptionModeXTS::CheckWholeBlocks (uint64 length) const
    {
        for (const SharedPtr<Cipher>& cipher : Ciphers)
        {
            if (length % cipher->GetBlockSize() != 0)
                throw ParameterIncorrect (SRC_POS);
        }
    }

    // Standard XTS: T = E_K(unit number), block j is whitened with T x^j in
    // GF(2^128) (x^128 + x^7 + x^2 + x + 1, little-endian). The tweaks of up
    // to TweaksPerCall units go through the tweak cipher in one call, and
    // the blocks of those units through the data cipher in one call, which
    // whitens them beside its rounds where its path can.
    void EncryptionModeXTS::ProcessWide (const Cipher& dataCipher, const Cipher& tweakCipher, byte* data, uint64 length, uint64 startUnit, bool encrypt) const
    {
        byte tweaks[TweaksPerCall * 16];
        ErasedOnExit tweaksEraser (tweaks, sizeof (tweaks));

        // A zero-block call checks the key before the first byte changes.
        if (encrypt)
            dataCipher.EncryptBlocks (data, 0);
        else
            dataCipher.DecryptBlocks (data, 0);

        uint64 unit = startUnit + SectorOffset;
        while (length > 0)
        {
            const size_t tweakCount = UnitsIn (length, TweaksPerCall);
            for (size_t i = 0; i < tweakCount; ++i)
            {
                StoreLittleEndian64 (tweaks + 16 * i, unit + i);
                StoreLittleEndian64 (tweaks + 16 * i + 8, 0);
            }
            tweakCipher.EncryptBlocks (tweaks, tweakCount);

            const size_t callLength = static_cast<size_t> (std::min<uint64> (length, tweakCount * DataUnitSize));
            if (encrypt)
                dataCipher.EncryptXtsUnits (data, callLength / 16, tweaks);
            else
                dataCipher.DecryptXtsUnits (data, callLength / 16, tweaks);

            data += callLength;
            length -= callLength;
            unit += tweakCount;
        }
    }

    // The 64-bit variant: T = E_K(unit number) multiplied in GF(2^64)
    // (x^64 + x^4 + x^3 + x + 1, little-endian) from block to block, and the
    // data key words XORed with both halves of the unit number. The tweaks
    // of up to TweaksPerCall units go through the tweak cipher in one call,
    // and the blocks of those units, each with its key words, through the
    // data cipher in one call.
    void EncryptionModeXTS::ProcessNarrow (const Cipher& dataCipher, const Cipher& tweakCipher, byte* data, uint64 length, uint64 startUnit, bool encrypt) const
    {
        alignas (16) byte schedule[NarrowScheduleCapacity];
        byte tweaks[TweaksPerCall * 8];
        byte unitNumbers[TweaksPerCall * 8];
        ErasedOnExit scheduleEraser (schedule, sizeof (schedule));
        ErasedOnExit tweaksEraser (tweaks, sizeof (tweaks));

        if (dataCipher.GetScheduledKeySize() > sizeof (schedule))
            throw ParameterTooLarge (SRC_POS);
        dataCipher.CopyScheduledKey (schedule);

        uint64 unit = startUnit;
        while (length > 0)
        {
            const size_t tweakCount = UnitsIn (length, TweaksPerCall);
            for (size_t i = 0; i < tweakCount; ++i)
                StoreLittleEndian64 (unitNumbers + 8 * i, unit + i);
            std::copy (unitNumbers, unitNumbers + 8 * tweakCount, tweaks);
            tweakCipher.EncryptBlocks (tweaks, tweakCount);

            const size_t callLength = static_cast<size_t> (std::min<uint64> (length, tweakCount * DataUnitSize));
            if (encrypt)
                dataCipher.EncryptXtsUnitsWithDerivedKeys (data, callLength / 8, tweaks, unitNumbers, schedule);
            else
                dataCipher.DecryptXtsUnitsWithDerivedKeys (data, callLength / 8, tweaks, unitNumbers, schedule);

            data += callLength;
            length -= callLength;
            unit += tweakCount;
        }
    }

    size_t EncryptionModeXTS::GetKeySize () const
    {
        if (Ciphers.empty())
            throw NotInitialized (SRC_POS);

        return GetCascadeKeySize (Ciphers);
    }

    void EncryptionModeXTS::SetKey (const ConstBufferPtr& key)
    {
        SecondaryKey.Allocate (key.Size());
        SecondaryKey.CopyFrom (key);

        if (!SecondaryCiphers.empty())
            SetSecondaryCipherKeys();
    }

    void EncryptionModeXTS::SetCiphers (const CipherList& ciphers)
    {
        EncryptionMode::SetCiphers (ciphers);

        SecondaryCiphers.clear();
        for (const SharedPtr<Cipher>& cipher : ciphers)
            SecondaryCiphers.push_back (cipher->CreateNew());

        if (SecondaryKey.Size() > 0)
            SetSecondaryCipherKeys();
    }

    void EncryptionModeXTS::SetSecondaryCipherKeys ()
    {
        size_t offset = 0;
        for (const SharedPtr<Cipher>& cipher : SecondaryCiphers)
        {
            cipher->SetKey (SecondaryKey.GetRange (offset, cipher->GetKeySize()));
            offset += cipher->GetKeySize();
        }

        KeySet = true;
    }
}
