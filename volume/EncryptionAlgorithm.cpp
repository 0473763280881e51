/*
 * Implements the cipher cascade as a front for its mode. Each encryption call goes through
 * ModeInUse to the mode kept by SetMode, and throws NotInitialized while none is set. SetKey
 * splits one key over the ciphers in list order. SetMode accepts only a mode whose class is among
 * SupportedModes, and gives it the cipher list before keeping it. GOST and GRASSHOPPER each build
 * a cascade of one cipher whose only supported mode is XTS.
 */
#include "volume/EncryptionAlgorithm.h"

#include <typeinfo>

#include "platform/PlatformExceptions.h"
#include "volume/EncryptionModeXTS.h"

namespace Varnholde
{
    const EncryptionMode& EncryptionAlgorithm::ModeInUse () const
    {
        // Checked on every call, so no operation reaches a null mode pointer.
        if (!Mode)
            throw NotInitialized (SRC_POS);

        return *Mode;
    }

    void EncryptionAlgorithm::Decrypt (byte* data, uint64 length) const
    {
        ModeInUse().Decrypt (data, length);
    }

    void EncryptionAlgorithm::Decrypt (const BufferPtr& data) const
    {
        Decrypt (data.GetData(), data.Size());
    }

    void EncryptionAlgorithm::DecryptSectors (byte* data, uint64 sectorIndex, uint64 sectorCount, size_t sectorSize) const
    {
        ModeInUse().DecryptSectors (data, sectorIndex, sectorCount, sectorSize);
    }

    void EncryptionAlgorithm::Encrypt (byte* data, uint64 length) const
    {
        ModeInUse().Encrypt (data, length);
    }

    void EncryptionAlgorithm::Encrypt (const BufferPtr& data) const
    {
        Encrypt (data.GetData(), data.Size());
    }

    void EncryptionAlgorithm::EncryptSectors (byte* data, uint64 sectorIndex, uint64 sectorCount, size_t sectorSize) const
    {
        ModeInUse().EncryptSectors (data, sectorIndex, sectorCount, sectorSize);
    }

    EncryptionAlgorithmList EncryptionAlgorithm::GetAvailableAlgorithms ()
    {
        EncryptionAlgorithmList algorithms;
        // Each call makes new objects with no key and no mode, so callers can key and use the
        // list's entries freely.
        algorithms.push_back (SharedPtr<EncryptionAlgorithm> (new GOST()));
        algorithms.push_back (SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()));
        return algorithms;
    }

    size_t EncryptionAlgorithm::GetLargestKeySize (const EncryptionAlgorithmList& algorithms)
    {
        // An empty list gives 0.
        size_t largestKeySize = 0;
        for (const SharedPtr<EncryptionAlgorithm>& algorithm : algorithms)
        {
            if (algorithm->GetKeySize() > largestKeySize)
                largestKeySize = algorithm->GetKeySize();
        }

        return largestKeySize;
    }

    size_t EncryptionAlgorithm::GetKeySize () const
    {
        if (Ciphers.empty())
            throw NotInitialized (SRC_POS);

        return GetCascadeKeySize (Ciphers);
    }

    size_t EncryptionAlgorithm::GetMaxBlockSize () const
    {
        // An empty cascade gives 0 here, while GetKeySize throws for one.
        size_t blockSize = 0;
        for (const SharedPtr<Cipher>& cipher : Ciphers)
        {
            if (cipher->GetBlockSize() > blockSize)
                blockSize = cipher->GetBlockSize();
        }

        return blockSize;
    }

    size_t EncryptionAlgorithm::GetMinBlockSize () const
    {
        size_t blockSize = 0;
        for (const SharedPtr<Cipher>& cipher : Ciphers)
        {
            // Zero marks that no cipher has been seen yet. Block sizes 16 then 8 give 16, then 8.
            // An empty cascade gives 0.
            if (blockSize == 0 || cipher->GetBlockSize() < blockSize)
                blockSize = cipher->GetBlockSize();
        }

        return blockSize;
    }

    SharedPtr<EncryptionMode> EncryptionAlgorithm::GetMode () const
    {
        if (!Mode)
            throw NotInitialized (SRC_POS);

        return Mode;
    }

    std::wstring EncryptionAlgorithm::GetName () const
    {
        if (Ciphers.empty())
            throw NotInitialized (SRC_POS);

        std::wstring name;
        // Reverse order: ciphers A then B give "B-A".
        for (CipherList::const_reverse_iterator cipher = Ciphers.rbegin(); cipher != Ciphers.rend(); ++cipher)
        {
            if (!name.empty())
                name += L"-";
            name += (*cipher)->GetName();
        }

        return name;
    }

    bool EncryptionAlgorithm::IsModeSupported (const EncryptionMode& mode) const
    {
        for (const SharedPtr<EncryptionMode>& supportedMode : SupportedModes)
        {
            const EncryptionMode& candidate = *supportedMode;
            // typeid on references to a polymorphic class compares dynamic types, so only the
            // exact class matches. A subclass of a supported mode does not.
            if (typeid (mode) == typeid (candidate))
                return true;
        }

        return false;
    }

    bool EncryptionAlgorithm::IsModeSupported (SharedPtr<EncryptionMode> mode) const
    {
        return IsModeSupported (*mode);
    }

    void EncryptionAlgorithm::SetKey (const ConstBufferPtr& key)
    {
        if (Ciphers.empty())
            throw NotInitialized (SRC_POS);

        // The size is checked before any cipher is keyed, so a wrong key leaves every cipher as it
        // was.
        if (key.Size() != GetKeySize())
            throw ParameterIncorrect (SRC_POS);

        size_t offset = 0;
        for (const SharedPtr<Cipher>& cipher : Ciphers)
        {
            // Slices follow list order. Two 32-byte ciphers take bytes 0-31 and 32-63 of a 64-byte
            // key.
            cipher->SetKey (key.GetRange (offset, cipher->GetKeySize()));
            offset += cipher->GetKeySize();
        }
    }

    void EncryptionAlgorithm::SetMode (SharedPtr<EncryptionMode> mode)
    {
        // An unsupported mode is refused before it is altered, and Mode stays unchanged.
        if (!IsModeSupported (*mode))
            throw ParameterIncorrect (SRC_POS);

        // The mode receives the cipher list before Mode is replaced, so if SetCiphers throws, the
        // previous mode stays in use.
        mode->SetCiphers (Ciphers);
        Mode = mode;
    }

    GOST::GOST ()
    {
        Ciphers.push_back (SharedPtr<Cipher> (new CipherGOST()));
        // XTS is the only mode offered, so SetMode refuses any other class.
        SupportedModes.push_back (SharedPtr<EncryptionMode> (new EncryptionModeXTS()));
    }

    GRASSHOPPER::GRASSHOPPER ()
    {
        Ciphers.push_back (SharedPtr<Cipher> (new CipherGRASSHOPPER()));
        SupportedModes.push_back (SharedPtr<EncryptionMode> (new EncryptionModeXTS()));
    }
}
