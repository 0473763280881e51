#ifndef VARNHOLDE_VOLUME_ENCRYPTIONMODEXTS_H
#define VARNHOLDE_VOLUME_ENCRYPTIONMODEXTS_H

#include "volume/EncryptionMode.h"

namespace Varnholde
{
    // XTS over 512-byte data units. A 16-byte-block cipher runs standard XTS
    // (IEEE 1619 without ciphertext stealing, the tweak being the unit number
    // as 8 little-endian bytes and 8 zero bytes, plus the sector offset). An
    // 8-byte-block cipher runs the 64-bit variant of the volume format: the
    // tweak multiplies in GF(2^64) and the data key words are varied per unit
    // (XORed with the two halves of the unit number); the sector offset does
    // not enter it.
    //
    // A cascade runs the whole buffer through each pair of data and tweak
    // cipher in turn, the last pair first when decrypting. A buffer starts at
    // the beginning of a unit; its last unit may be shorter. Lengths that are
    // not whole blocks of every cipher are refused with ParameterIncorrect
    // before any byte changes. Nothing is allocated per call.
    class EncryptionModeXTS : public EncryptionMode
    {
    public:
        EncryptionModeXTS () { }

        void Decrypt (byte* data, uint64 length) const override;
        void DecryptSectorsSingleThread (byte* data, uint64 sectorIndex, uint64 sectorCount, size_t sectorSize) const override;
        void Encrypt (byte* data, uint64 length) const override;
        void EncryptSectorsSingleThread (byte* data, uint64 sectorIndex, uint64 sectorCount, size_t sectorSize) const override;
        const SecureBuffer& GetKey () const override { return SecondaryKey; }
        // The length SetKey wants: the sum of the data ciphers' key sizes.
        size_t GetKeySize () const override;
        std::wstring GetName () const override { return L"XTS"; }
        SharedPtr<EncryptionMode> CreateNew () const override { return SharedPtr<EncryptionMode> (new EncryptionModeXTS()); }
        // The tweak ciphers' key; they are keyed once the ciphers are known too.
        void SetKey (const ConstBufferPtr& key) override;
        void SetCiphers (const CipherList& ciphers) override;

        static constexpr size_t DataUnitSize = 512;
        // Units whose tweaks, and then whose blocks, are encrypted in one
        // call.
        static constexpr size_t TweaksPerCall = 128;

    protected:
        void DecryptBuffer (byte* data, uint64 length, uint64 startUnit) const;
        void EncryptBuffer (byte* data, uint64 length, uint64 startUnit) const;
        void CheckWholeBlocks (uint64 length) const;
        // One pair over the whole buffer.
        void ProcessWide (const Cipher& dataCipher, const Cipher& tweakCipher, byte* data, uint64 length, uint64 startUnit, bool encrypt) const;
        void ProcessNarrow (const Cipher& dataCipher, const Cipher& tweakCipher, byte* data, uint64 length, uint64 startUnit, bool encrypt) const;
        void SetSecondaryCipherKeys ();

        SecureBuffer SecondaryKey;
        CipherList SecondaryCiphers;
    };
}

#endif
