#ifndef VARNHOLDE_VOLUME_ENCRYPTIONMODE_H
#define VARNHOLDE_VOLUME_ENCRYPTIONMODE_H

#include <list>
#include <string>

#include "platform/Buffer.h"
#include "platform/PlatformBase.h"
#include "platform/SharedPtr.h"
#include "volume/Cipher.h"

namespace Varnholde
{
    class EncryptionMode;
    typedef std::list<SharedPtr<EncryptionMode> > EncryptionModeList;

    // How a cipher cascade encrypts the data area and the header of a volume:
    // a length-preserving encryption of numbered 512-byte data units. The
    // data ciphers are the encryption algorithm's own objects.
    //
    // Sector operations take the data, the index of its first sector, the
    // sector count and the sector size; the first data unit is numbered
    // (sector index x sector size) / 512. The plain forms run in the calling
    // thread; EncryptSectors and DecryptSectors spread the same work over the
    // encryption thread pool. Once keyed, a mode is only read, from any
    // number of threads; keying must not overlap with encryption.
    class EncryptionMode
    {
    public:
        virtual ~EncryptionMode () { }

        // length bytes from data unit 0 (the encrypted part of a header).
        virtual void Decrypt (byte* data, uint64 length) const = 0;
        virtual void DecryptSectors (byte* data, uint64 sectorIndex, uint64 sectorCount, size_t sectorSize) const;
        virtual void DecryptSectorsSingleThread (byte* data, uint64 sectorIndex, uint64 sectorCount, size_t sectorSize) const = 0;
        virtual void Encrypt (byte* data, uint64 length) const = 0;
        virtual void EncryptSectors (byte* data, uint64 sectorIndex, uint64 sectorCount, size_t sectorSize) const;
        virtual void EncryptSectorsSingleThread (byte* data, uint64 sectorIndex, uint64 sectorCount, size_t sectorSize) const = 0;
        // The mode's own key; NotApplicable for a mode without one.
        virtual const SecureBuffer& GetKey () const;
        virtual size_t GetKeySize () const = 0;
        virtual std::wstring GetName () const = 0;
        virtual SharedPtr<EncryptionMode> CreateNew () const = 0;
        virtual uint64 GetSectorOffset () const { return SectorOffset; }
        virtual bool IsKeySet () const { return KeySet; }
        virtual void SetKey (const ConstBufferPtr& key) = 0;
        virtual void SetCiphers (const CipherList& ciphers) { Ciphers = ciphers; }
        // In 512-byte units; set for a partition of a system-encrypted drive.
        virtual void SetSectorOffset (uint64 offset) { SectorOffset = offset; }

        // NotInitialized unless keyed and given at least one cipher.
        virtual void ValidateState () const;
        // ParameterIncorrect unless the count is not 0 and the sector size
        // is a non-zero multiple of 512.
        virtual void ValidateParameters (byte* data, uint64 sectorCount, size_t sectorSize) const;

        static EncryptionModeList GetAvailableModes ();

    protected:
        EncryptionMode () : KeySet (false), SectorOffset (0) { }
        EncryptionMode (const EncryptionMode&) = delete;
        EncryptionMode& operator= (const EncryptionMode&) = delete;

        CipherList Ciphers;
        bool KeySet;
        uint64 SectorOffset;
    };
}

#endif
