#include "volume/EncryptionModeXTS.h"

#include <cstring>

#include "crypto/ByteOrder.h"
#include "crypto/CryptoWipe.h"
#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Whitening values and working schedules are key material: they are
        // wiped on every way out of a call, an exception included. The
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

        // data ^= whitening, word by word (sizes are whole blocks of 8 or 16 bytes).
        void XorInto (byte* data, const byte* whitening, size_t size)
        {
            for (size_t i = 0; i < size; i += sizeof (uint64))
            {
                uint64 word, mask;
                std::memcpy (&word, data + i, sizeof (word));
                std::memcpy (&mask, whitening + i, sizeof (mask));
                word ^= mask;
                std::memcpy (data + i, &word, sizeof (word));
            }
        }

        // Whitens a block with its value and keeps the value for afterwards.
        void WhitenAndKeep (byte* block, byte* kept, uint64 value)
        {
            StoreLittleEndian64 (kept, value);
            StoreLittleEndian64 (block, LoadLittleEndian64 (block) ^ value);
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
    // GF(2^128) (x^128 + x^7 + x^2 + x + 1, little-endian), and each unit's
    // blocks go through the data cipher in one call.
    void EncryptionModeXTS::ProcessWide (const Cipher& dataCipher, const Cipher& tweakCipher, byte* data, uint64 length, uint64 startUnit, bool encrypt) const
    {
        byte whitening[DataUnitSize];
        byte tweak[16];
        ErasedOnExit whiteningEraser (whitening, sizeof (whitening));
        ErasedOnExit tweakEraser (tweak, sizeof (tweak));

        // A zero-block call checks the key before the first byte changes.
        if (encrypt)
            dataCipher.EncryptBlocks (data, 0);
        else
            dataCipher.DecryptBlocks (data, 0);

        uint64 unit = startUnit + SectorOffset;
        while (length > 0)
        {
            const size_t unitLength = length < DataUnitSize ? static_cast<size_t> (length) : DataUnitSize;
            const size_t blockCount = unitLength / 16;

            StoreLittleEndian64 (tweak, unit);
            StoreLittleEndian64 (tweak + 8, 0);
            tweakCipher.EncryptBlock (tweak);

            uint64 low = LoadLittleEndian64 (tweak);
            uint64 high = LoadLittleEndian64 (tweak + 8);
            for (size_t j = 0; j < blockCount; ++j)
            {
                WhitenAndKeep (data + 16 * j, whitening + 16 * j, low);
                WhitenAndKeep (data + 16 * j + 8, whitening + 16 * j + 8, high);

                const uint64 carry = high >> 63;
                high = (high << 1) | (low >> 63);
                low = (low << 1) ^ (0x87 & (0 - carry));
            }

            if (encrypt)
                dataCipher.EncryptBlocks (data, blockCount);
            else
                dataCipher.DecryptBlocks (data, blockCount);
            XorInto (data, whitening, unitLength);

            data += unitLength;
            length -= unitLength;
            ++unit;
        }
    }

    // The 64-bit variant: T = E_K(unit number) multiplied in GF(2^64)
    // (x^64 + x^4 + x^3 + x + 1, little-endian) from block to block, and the
    // data key words XORed with both halves of the unit number. The schedule
    // is copied once per call; per unit only its key words change.
    void EncryptionModeXTS::ProcessNarrow (const Cipher& dataCipher, const Cipher& tweakCipher, byte* data, uint64 length, uint64 startUnit, bool encrypt) const
    {
        alignas (16) byte schedule[NarrowScheduleCapacity];
        byte whitening[DataUnitSize];
        byte unitNumber[8];
        byte tweak[8];
        ErasedOnExit scheduleEraser (schedule, sizeof (schedule));
        ErasedOnExit whiteningEraser (whitening, sizeof (whitening));
        ErasedOnExit tweakEraser (tweak, sizeof (tweak));

        if (dataCipher.GetScheduledKeySize() > sizeof (schedule))
            throw ParameterTooLarge (SRC_POS);
        dataCipher.CopyScheduledKey (schedule);

        uint64 unit = startUnit;
        while (length > 0)
        {
            const size_t unitLength = length < DataUnitSize ? static_cast<size_t> (length) : DataUnitSize;
            const size_t blockCount = unitLength / 8;

            StoreLittleEndian64 (unitNumber, unit);
            std::memcpy (tweak, unitNumber, sizeof (tweak));
            tweakCipher.EncryptBlock (tweak);
            dataCipher.DeriveScheduledKey (schedule, unitNumber, sizeof (unitNumber));

            uint64 whiteningValue = LoadLittleEndian64 (tweak);
            for (size_t j = 0; j < blockCount; ++j)
            {
                WhitenAndKeep (data + 8 * j, whitening + 8 * j, whiteningValue);
                whiteningValue = (whiteningValue << 1) ^ (0x1B & (0 - (whiteningValue >> 63)));
            }

            if (encrypt)
                dataCipher.EncryptBlocksWithSchedule (data, blockCount, schedule);
            else
                dataCipher.DecryptBlocksWithSchedule (data, blockCount, schedule);
            XorInto (data, whitening, unitLength);

            data += unitLength;
            length -= unitLength;
            ++unit;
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
