#ifndef VARNHOLDE_VOLUME_CIPHER_H
#define VARNHOLDE_VOLUME_CIPHER_H

#include <string>
#include <vector>

#include "platform/Buffer.h"
#include "platform/PlatformBase.h"
#include "platform/SharedPtr.h"

namespace Varnholde
{
    class Cipher;
    typedef std::vector<SharedPtr<Cipher> > CipherList;

    // One keyed block cipher: a copy of its key, the key schedule derived
    // from it and, on request, a backup of the schedule, all in secure
    // buffers. Key once with SetKey, then use from any number of threads:
    // every block and schedule operation only reads the object. SetKey,
    // BackUpScheduledKey and RestoreScheduledKey must not overlap with them.
    //
    // The operations without checks (Encrypt, Decrypt, the *WithSchedule
    // operations and DeriveScheduledKey) trust their caller to pass a keyed
    // cipher and whole blocks; the checked ones, CopyScheduledKey among them,
    // throw NotInitialized before a key is set.
    class Cipher
    {
    public:
        virtual ~Cipher () { }

        virtual void DecryptBlock (byte* data) const;
        virtual void DecryptBlocks (byte* data, size_t blockCount) const;
        virtual void EncryptBlock (byte* data) const;
        virtual void EncryptBlocks (byte* data, size_t blockCount) const;
        virtual size_t GetBlockSize () const = 0;
        virtual const SecureBuffer& GetKey () const { return Key; }
        virtual size_t GetKeySize () const = 0;
        virtual std::wstring GetName () const = 0;
        virtual SharedPtr<Cipher> CreateNew () const = 0;
        virtual bool IsFeatureAvailable () const { return false; }
        // ParameterIncorrect unless the key is exactly GetKeySize() bytes.
        virtual void SetKey (const ConstBufferPtr& key);
        virtual void BackUpScheduledKey ();
        // Nothing to restore without a backup taken since the last SetKey:
        // an older schedule would not match the key.
        virtual void RestoreScheduledKey ();
        virtual bool HasScheduledKeyBackup () const { return ScheduledKeyBackupHeld; }

        // Writes into the caller's schedule one derived from the own key
        // words and `length` bytes of data; only the parts that the data
        // varies are written, so the caller fills the schedule first with
        // CopyScheduledKey.
        virtual void DeriveScheduledKey (byte* schedule, const byte* data, size_t length) const = 0;
        // One block in place with the caller's schedule instead of the own.
        virtual void EncryptWithSchedule (byte* data, const byte* schedule) const = 0;
        virtual void DecryptWithSchedule (byte* data, const byte* schedule) const = 0;
        // Consecutive blocks in place with the caller's schedule; each gives
        // exactly what EncryptWithSchedule gives it.
        virtual void EncryptBlocksWithSchedule (byte* data, size_t blockCount, const byte* schedule) const;
        virtual void DecryptBlocksWithSchedule (byte* data, size_t blockCount, const byte* schedule) const;
        // GetScheduledKeySize() bytes; NotInitialized before a key is set,
        // so that no caller goes on with a schedule of garbage.
        virtual void CopyScheduledKey (byte* schedule) const;

        // XTS in place over data units of 512 bytes, the last of which may be
        // short, unchecked: each block XORed with its whitening value before
        // and after the cipher, with a tweak of one block for each unit. A
        // 16-byte-block cipher with the own schedule; an 8-byte-block cipher
        // with each unit's schedule derived from its 8-byte unit number
        // (DeriveScheduledKey), in the caller's working schedule, which
        // CopyScheduledKey filled. Ciphers that whiten beside their rounds
        // replace the forms through memory.
        virtual void EncryptXtsUnits (byte* data, size_t blockCount, const byte* tweaks) const;
        virtual void DecryptXtsUnits (byte* data, size_t blockCount, const byte* tweaks) const;
        virtual void EncryptXtsUnitsWithDerivedKeys (byte* data, size_t blockCount, const byte* tweaks, const byte* unitNumbers, byte* schedule) const;
        virtual void DecryptXtsUnitsWithDerivedKeys (byte* data, size_t blockCount, const byte* tweaks, const byte* unitNumbers, byte* schedule) const;
        virtual size_t GetScheduledKeySize () const = 0;

        // One block in place with the own schedule, unchecked.
        virtual void Decrypt (byte* data) const = 0;
        virtual void Encrypt (byte* data) const = 0;

    protected:
        Cipher () : Initialized (false), ScheduledKeyBackupHeld (false) { }
        Cipher (const Cipher&) = delete;
        Cipher& operator= (const Cipher&) = delete;

        // Fills ScheduledKey from GetKeySize() key bytes.
        virtual void ScheduleKey (const byte* key) = 0;
        // Consecutive blocks with the own schedule, unchecked; ciphers with a
        // multi-block primitive replace the block-by-block loop.
        virtual void DecryptRun (byte* data, size_t blockCount) const;
        virtual void EncryptRun (byte* data, size_t blockCount) const;

        bool Initialized;
        SecureBuffer Key;
        SecureBuffer ScheduledKey;
        SecureBuffer ScheduledKeyBackup;
        bool ScheduledKeyBackupHeld;
    };

    // The key of a cascade is its ciphers' keys one after another, in the
    // order of the list: as long as all of them together.
    size_t GetCascadeKeySize (const CipherList& ciphers);

    // GOST 28147-89 with the substitution table derived from the key; the
    // schedule is a gost_key_schedule (eight key words, then the table).
    // Runs of blocks go through the functions of the cipher path in use.
    class CipherGOST : public Cipher
    {
    public:
        CipherGOST () { }

        size_t GetBlockSize () const override { return 8; }
        size_t GetKeySize () const override { return 32; }
        std::wstring GetName () const override { return L"GOST 28147-89"; }
        SharedPtr<Cipher> CreateNew () const override { return SharedPtr<Cipher> (new CipherGOST()); }

        // The key words become the own ones each XORed with the XOR of the
        // data's little-endian 32-bit words; the table stays the own key's.
        void DeriveScheduledKey (byte* schedule, const byte* data, size_t length) const override;
        void EncryptWithSchedule (byte* data, const byte* schedule) const override;
        void DecryptWithSchedule (byte* data, const byte* schedule) const override;
        void EncryptBlocksWithSchedule (byte* data, size_t blockCount, const byte* schedule) const override;
        void DecryptBlocksWithSchedule (byte* data, size_t blockCount, const byte* schedule) const override;
        void EncryptXtsUnitsWithDerivedKeys (byte* data, size_t blockCount, const byte* tweaks, const byte* unitNumbers, byte* schedule) const override;
        void DecryptXtsUnitsWithDerivedKeys (byte* data, size_t blockCount, const byte* tweaks, const byte* unitNumbers, byte* schedule) const override;
        size_t GetScheduledKeySize () const override;

        void Decrypt (byte* data) const override;
        void Encrypt (byte* data) const override;

    protected:
        void ScheduleKey (const byte* key) override;
        void DecryptRun (byte* data, size_t blockCount) const override;
        void EncryptRun (byte* data, size_t blockCount) const override;
    };

    // GOST R 34.12-2015 "Grasshopper". The schedule that the schedule
    // operations exchange is the reference grasshopper_key_schedule; the own
    // blocks go through the fast functions (single blocks through the
    // table-driven one, runs through those of the cipher path in use), whose
    // schedule is kept beside it (and backed up with it). All give the same
    // bytes.
    class CipherGRASSHOPPER : public Cipher
    {
    public:
        CipherGRASSHOPPER () { }

        size_t GetBlockSize () const override { return 16; }
        size_t GetKeySize () const override { return 32; }
        std::wstring GetName () const override { return L"Gost Grasshopper"; }
        SharedPtr<Cipher> CreateNew () const override { return SharedPtr<Cipher> (new CipherGRASSHOPPER()); }

        void BackUpScheduledKey () override;
        void RestoreScheduledKey () override;

        // Round keys XORed with the data taken as length / 8 blocks of 8 bytes.
        void DeriveScheduledKey (byte* schedule, const byte* data, size_t length) const override;
        void EncryptWithSchedule (byte* data, const byte* schedule) const override;
        void DecryptWithSchedule (byte* data, const byte* schedule) const override;
        void EncryptXtsUnits (byte* data, size_t blockCount, const byte* tweaks) const override;
        void DecryptXtsUnits (byte* data, size_t blockCount, const byte* tweaks) const override;
        size_t GetScheduledKeySize () const override;

        void Decrypt (byte* data) const override;
        void Encrypt (byte* data) const override;

    protected:
        void ScheduleKey (const byte* key) override;
        void DecryptRun (byte* data, size_t blockCount) const override;
        void EncryptRun (byte* data, size_t blockCount) const override;

        SecureBuffer FastSchedule;
        SecureBuffer FastScheduleBackup;
    };
}

#endif
