#ifndef VARNHOLDE_VOLUME_ENCRYPTIONALGORITHM_H
#define VARNHOLDE_VOLUME_ENCRYPTIONALGORITHM_H

#include <list>
#include <string>

#include "platform/Buffer.h"
#include "platform/PlatformBase.h"
#include "platform/SharedPtr.h"
#include "volume/Cipher.h"
#include "volume/EncryptionMode.h"

namespace Varnholde
{
    class EncryptionAlgorithm;
    typedef std::list<SharedPtr<EncryptionAlgorithm> > EncryptionAlgorithmList;

    // What a volume is encrypted with: a cascade of ciphers, in encryption
    // order, and the mode they run in. To use one: SetKey with GetKeySize()
    // bytes (split over the ciphers in order), key a mode of its own and
    // SetMode (in either order). The encryption operations then only read
    // the object, from any number of threads; before a mode is set they
    // throw NotInitialized.
    class EncryptionAlgorithm
    {
    public:
        virtual ~EncryptionAlgorithm () { }

        virtual void Decrypt (byte* data, uint64 length) const;
        virtual void Decrypt (const BufferPtr& data) const;
        virtual void DecryptSectors (byte* data, uint64 sectorIndex, uint64 sectorCount, size_t sectorSize) const;
        virtual void Encrypt (byte* data, uint64 length) const;
        virtual void Encrypt (const BufferPtr& data) const;
        virtual void EncryptSectors (byte* data, uint64 sectorIndex, uint64 sectorCount, size_t sectorSize) const;
        virtual const CipherList& GetCiphers () const { return Ciphers; }
        virtual SharedPtr<EncryptionAlgorithm> CreateNew () const = 0;
        virtual size_t GetMaxBlockSize () const;
        virtual size_t GetMinBlockSize () const;
        virtual size_t GetKeySize () const;
        virtual SharedPtr<EncryptionMode> GetMode () const;
        // The cipher names from the last cipher to the first, joined by "-".
        virtual std::wstring GetName () const;
        // Whether a mode of the same class is among the supported ones.
        virtual bool IsModeSupported (const EncryptionMode& mode) const;
        virtual bool IsModeSupported (SharedPtr<EncryptionMode> mode) const;
        virtual void SetKey (const ConstBufferPtr& key);
        // Hands the mode this algorithm's own cipher objects.
        virtual void SetMode (SharedPtr<EncryptionMode> mode);

        bool IsDeprecated () const { return Deprecated; }

        static EncryptionAlgorithmList GetAvailableAlgorithms ();
        static size_t GetLargestKeySize (const EncryptionAlgorithmList& algorithms);

    protected:
        EncryptionAlgorithm () : Deprecated (false) { }
        EncryptionAlgorithm (const EncryptionAlgorithm&) = delete;
        EncryptionAlgorithm& operator= (const EncryptionAlgorithm&) = delete;

        const EncryptionMode& ModeInUse () const;

        CipherList Ciphers;
        bool Deprecated;
        SharedPtr<EncryptionMode> Mode;
        EncryptionModeList SupportedModes;
    };

    // GOST 28147-89 in XTS.
    class GOST : public EncryptionAlgorithm
    {
    public:
        GOST ();
        SharedPtr<EncryptionAlgorithm> CreateNew () const override { return SharedPtr<EncryptionAlgorithm> (new GOST()); }
    };

    // GOST R 34.12-2015 "Grasshopper" in XTS.
    class GRASSHOPPER : public EncryptionAlgorithm
    {
    public:
        GRASSHOPPER ();
        SharedPtr<EncryptionAlgorithm> CreateNew () const override { return SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()); }
    };
}

#endif
