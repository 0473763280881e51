/*
 * Implements the block ciphers of the volume layer behind one Cipher interface. SetKey must run
 * first: it sizes the schedule buffer and lets the subclass's ScheduleKey fill it, and every block
 * operation reads that buffer. The base class guards the public calls, turns single-block
 * operations into runs, and feeds runs to the XTS helpers through callbacks with a context
 * pointer. CipherGOST and CipherGRASSHOPPER map the same calls onto their libraries, mostly
 * through cipher_path_in_use(). Per-unit schedules are derived from the cipher's own schedule and
 * each unit's 8-byte number, and the schedule can be backed up and restored.
 */
#include "volume/Cipher.h"

#include <algorithm>

#include "crypto/CipherPath.h"
#include "crypto/gost28147/Gost28147.h"
#include "crypto/grasshopper/Grasshopper.h"
#include "crypto/grasshopper/GrasshopperFast.h"
#include "platform/Memory.h"
#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    void Cipher::DecryptBlock (byte* data) const
    {
        // ScheduledKey is not allocated until the first SetKey, so encrypting before that would
        // read a buffer that does not exist yet.
        if (!Initialized)
            throw NotInitialized (SRC_POS);

        Decrypt (data);
    }

    void Cipher::DecryptBlocks (byte* data, size_t blockCount) const
    {
        if (!Initialized)
            throw NotInitialized (SRC_POS);

        // Initialized is checked once here for the whole run; DecryptRun and EncryptRun do no
        // checks of their own.
        DecryptRun (data, blockCount);
    }

    void Cipher::EncryptBlock (byte* data) const
    {
        if (!Initialized)
            throw NotInitialized (SRC_POS);

        Encrypt (data);
    }

    void Cipher::EncryptBlocks (byte* data, size_t blockCount) const
    {
        if (!Initialized)
            throw NotInitialized (SRC_POS);

        EncryptRun (data, blockCount);
    }

    void Cipher::DecryptRun (byte* data, size_t blockCount) const
    {
        // Fallback used when a cipher has no batch routine: one Decrypt per block, stepping by the
        // block size. A blockCount of 0 does nothing; the buffer must hold blockCount times the
        // block size.
        const size_t blockSize = GetBlockSize();
        for (size_t i = 0; i < blockCount; ++i, data += blockSize)
            Decrypt (data);
    }

    void Cipher::EncryptRun (byte* data, size_t blockCount) const
    {
        const size_t blockSize = GetBlockSize();
        for (size_t i = 0; i < blockCount; ++i, data += blockSize)
            Encrypt (data);
    }

    void Cipher::DecryptBlocksWithSchedule (byte* data, size_t blockCount, const byte* schedule) const
    {
        // Uses the caller's schedule rather than ScheduledKey, so it works with a schedule derived
        // for one unit.
        const size_t blockSize = GetBlockSize();
        for (size_t i = 0; i < blockCount; ++i, data += blockSize)
            DecryptWithSchedule (data, schedule);
    }

    void Cipher::EncryptBlocksWithSchedule (byte* data, size_t blockCount, const byte* schedule) const
    {
        const size_t blockSize = GetBlockSize();
        for (size_t i = 0; i < blockCount; ++i, data += blockSize)
            EncryptWithSchedule (data, schedule);
    }

    void Cipher::EncryptXtsUnits (byte* data, size_t blockCount, const byte* tweaks) const
    {
        // The lambda captures nothing, and the cipher reaches it as the last argument, cast back
        // from const void*. Runs go through EncryptRun, so a subclass's batch routine handles
        // them.
        xts_run_128 (data, blockCount, tweaks, [] (const void* cipher, uint8_t* blocks, size_t count) {
            static_cast<const Cipher*> (cipher)->EncryptRun (blocks, count);
        }, this);
    }

    void Cipher::DecryptXtsUnits (byte* data, size_t blockCount, const byte* tweaks) const
    {
        xts_run_128 (data, blockCount, tweaks, [] (const void* cipher, uint8_t* blocks, size_t count) {
            static_cast<const Cipher*> (cipher)->DecryptRun (blocks, count);
        }, this);
    }

    namespace
    {
        // Context for BlocksWithSchedule: the cipher, the schedule to use, and the direction,
        // since a single callback serves both directions.
        struct CipherWithSchedule
        {
            const Cipher* TheCipher;
            const byte* Schedule;
            bool Encrypt;
        };

        void BlocksWithSchedule (const void* keyed, uint8_t* blocks, size_t count)
        {
            const CipherWithSchedule& c = *static_cast<const CipherWithSchedule*> (keyed);
            if (c.Encrypt)
                c.TheCipher->EncryptBlocksWithSchedule (blocks, count, c.Schedule);
            else
                c.TheCipher->DecryptBlocksWithSchedule (blocks, count, c.Schedule);
        }

        void XtsUnitsWithDerivedKeys (const Cipher& cipher, byte* data, size_t blockCount, const byte* tweaks, const byte* unitNumbers,
            byte* schedule, bool encrypt)
        {
            // Schedule points to the caller's buffer; DeriveScheduledKey rewrites it at the start
            // of each pass, so the context built once here always sees the current unit's key.
            const CipherWithSchedule context = { &cipher, schedule, encrypt };
            // Each pass covers one unit and consumes 8 bytes of tweak and 8 bytes of unit number.
            // For example, one and a half units take two passes: a full unit, then the remaining
            // half, each keyed from its own unit number.
            for (; blockCount > 0; tweaks += 8, unitNumbers += 8)
            {
                const size_t blocks = std::min (blockCount, xts_unit_blocks_64);
                // The derivation must come before the run, because the run reads the schedule that
                // this call writes.
                cipher.DeriveScheduledKey (schedule, unitNumbers, 8);
                xts_run_64 (data, blocks, tweaks, BlocksWithSchedule, &context);
                // Data advances by 8 bytes per block.
                data += 8 * blocks;
                blockCount -= blocks;
            }
        }
    }

    void Cipher::EncryptXtsUnitsWithDerivedKeys (byte* data, size_t blockCount, const byte* tweaks, const byte* unitNumbers, byte* schedule) const
    {
        XtsUnitsWithDerivedKeys (*this, data, blockCount, tweaks, unitNumbers, schedule, true);
    }

    void Cipher::DecryptXtsUnitsWithDerivedKeys (byte* data, size_t blockCount, const byte* tweaks, const byte* unitNumbers, byte* schedule) const
    {
        XtsUnitsWithDerivedKeys (*this, data, blockCount, tweaks, unitNumbers, schedule, false);
    }

    void Cipher::SetKey (const ConstBufferPtr& key)
    {
        // Only the exact key size is accepted; a shorter key is never padded.
        if (key.Size() != GetKeySize())
            throw ParameterIncorrect (SRC_POS);

        // The scheduled size is fixed for each cipher, so the buffer is allocated once and
        // overwritten on a later rekey. A backup taken from it therefore always matches in size.
        if (!Initialized)
            ScheduledKey.Allocate (GetScheduledKeySize());

        ScheduleKey (key.GetData());

        Key.Allocate (key.Size());
        Key.CopyFrom (key);

        Initialized = true;
        // A backup belongs to the schedule of the previous key, so it is dropped here; without
        // this, RestoreScheduledKey could bring back the schedule of an old key.
        ScheduledKeyBackupHeld = false;
    }

    void Cipher::BackUpScheduledKey ()
    {
        ScheduledKeyBackup.Allocate (ScheduledKey.Size());
        ScheduledKeyBackup.CopyFrom (ScheduledKey);
        ScheduledKeyBackupHeld = true;
    }

    void Cipher::RestoreScheduledKey ()
    {
        // A restore without a held backup does nothing, and each backup can be restored only once.
        if (!ScheduledKeyBackupHeld)
            return;

        ScheduledKey.CopyFrom (ScheduledKeyBackup);
        ScheduledKeyBackupHeld = false;
    }

    void Cipher::CopyScheduledKey (byte* schedule) const
    {
        // Schedule must hold at least GetScheduledKeySize() bytes.
        if (!Initialized)
            throw NotInitialized (SRC_POS);

        Memory::Copy (schedule, ScheduledKey.GetData(), ScheduledKey.Size());
    }

    size_t GetCascadeKeySize (const CipherList& ciphers)
    {
        // Sums the key sizes of a cascade, for example two ciphers with 32-byte keys give 64. An
        // empty list gives 0.
        size_t keySize = 0;
        for (const SharedPtr<Cipher>& cipher : ciphers)
            keySize += cipher->GetKeySize();

        return keySize;
    }

    // GOST 28147-89

    namespace
    {
        const gost_key_schedule* AsGostSchedule (const byte* schedule)
        {
            // Only valid on a buffer of at least sizeof(gost_key_schedule) bytes, which
            // GetScheduledKeySize guarantees for ScheduledKey and for copies made with
            // CopyScheduledKey.
            return reinterpret_cast<const gost_key_schedule*> (schedule);
        }
    }

    size_t CipherGOST::GetScheduledKeySize () const
    {
        return sizeof (gost_key_schedule);
    }

    void CipherGOST::ScheduleKey (const byte* key)
    {
        gost_set_key (key, reinterpret_cast<gost_key_schedule*> (ScheduledKey.GetData()));
    }

    void CipherGOST::Encrypt (byte* data) const
    {
        gost_encrypt_block (data, data, AsGostSchedule (ScheduledKey.GetData()));
    }

    void CipherGOST::Decrypt (byte* data) const
    {
        gost_decrypt_block (data, data, AsGostSchedule (ScheduledKey.GetData()));
    }

    void CipherGOST::EncryptRun (byte* data, size_t blockCount) const
    {
        cipher_path_in_use().gost_encrypt_blocks (data, data, blockCount, AsGostSchedule (ScheduledKey.GetData()));
    }

    void CipherGOST::DecryptRun (byte* data, size_t blockCount) const
    {
        cipher_path_in_use().gost_decrypt_blocks (data, data, blockCount, AsGostSchedule (ScheduledKey.GetData()));
    }

    void CipherGOST::EncryptWithSchedule (byte* data, const byte* schedule) const
    {
        gost_encrypt_block (data, data, AsGostSchedule (schedule));
    }

    void CipherGOST::DecryptWithSchedule (byte* data, const byte* schedule) const
    {
        gost_decrypt_block (data, data, AsGostSchedule (schedule));
    }

    void CipherGOST::EncryptBlocksWithSchedule (byte* data, size_t blockCount, const byte* schedule) const
    {
        cipher_path_in_use().gost_encrypt_blocks (data, data, blockCount, AsGostSchedule (schedule));
    }

    void CipherGOST::DecryptBlocksWithSchedule (byte* data, size_t blockCount, const byte* schedule) const
    {
        cipher_path_in_use().gost_decrypt_blocks (data, data, blockCount, AsGostSchedule (schedule));
    }

    // The units' key words are derived as DeriveScheduledKey derives them,
    // beside the rounds; the caller's working schedule is not needed.
    void CipherGOST::EncryptXtsUnitsWithDerivedKeys (byte* data, size_t blockCount, const byte* tweaks, const byte* unitNumbers, byte*) const
    {
        cipher_path_in_use().gost_xts_encrypt_units (data, blockCount, AsGostSchedule (ScheduledKey.GetData()), tweaks, unitNumbers);
    }

    void CipherGOST::DecryptXtsUnitsWithDerivedKeys (byte* data, size_t blockCount, const byte* tweaks, const byte* unitNumbers, byte*) const
    {
        cipher_path_in_use().gost_xts_decrypt_units (data, blockCount, AsGostSchedule (ScheduledKey.GetData()), tweaks, unitNumbers);
    }

    void CipherGOST::DeriveScheduledKey (byte* schedule, const byte* data, size_t length) const
    {
        // The length is counted in 4-byte units, so the 8 bytes of a unit number give a count of
        // 2. The base is always the cipher's own schedule, so derivations never accumulate across
        // units.
        gost_xor_key (AsGostSchedule (ScheduledKey.GetData()), reinterpret_cast<gost_key_schedule*> (schedule),
            data, static_cast<uint32> (length / 4));
    }

    // GOST R 34.12-2015

    namespace
    {
        const grasshopper_key_schedule* AsGrasshopperSchedule (const byte* schedule)
        {
            return reinterpret_cast<const grasshopper_key_schedule*> (schedule);
        }
    }

    size_t CipherGRASSHOPPER::GetScheduledKeySize () const
    {
        return sizeof (grasshopper_key_schedule);
    }

    void CipherGRASSHOPPER::ScheduleKey (const byte* key)
    {
        // Grasshopper keeps two schedules. The plain one serves WithSchedule and
        // DeriveScheduledKey, and FastSchedule serves Encrypt, Decrypt, the runs and XTS; both
        // must come from the same key.
        grasshopper_set_key (key, reinterpret_cast<grasshopper_key_schedule*> (ScheduledKey.GetData()));

        // FastSchedule is allocated again on every call, unlike ScheduledKey in SetKey.
        FastSchedule.Allocate (sizeof (grasshopper_fast_schedule));
        grasshopper_fast_set_key (key, reinterpret_cast<grasshopper_fast_schedule*> (FastSchedule.GetData()));
    }

    void CipherGRASSHOPPER::BackUpScheduledKey ()
    {
        Cipher::BackUpScheduledKey();

        // The backup must cover both schedules, or a restore would leave the two schedules from
        // different keys.
        FastScheduleBackup.Allocate (FastSchedule.Size());
        FastScheduleBackup.CopyFrom (FastSchedule);
    }

    void CipherGRASSHOPPER::RestoreScheduledKey ()
    {
        // The flag is checked here because Cipher::RestoreScheduledKey clears it. Without this
        // check, FastScheduleBackup would be copied even when no backup is held.
        if (!ScheduledKeyBackupHeld)
            return;

        Cipher::RestoreScheduledKey();
        FastSchedule.CopyFrom (FastScheduleBackup);
    }

    void CipherGRASSHOPPER::Encrypt (byte* data) const
    {
        grasshopper_fast_encrypt_block (reinterpret_cast<const grasshopper_fast_schedule*> (FastSchedule.GetData()), data, data);
    }

    void CipherGRASSHOPPER::Decrypt (byte* data) const
    {
        grasshopper_fast_decrypt_block (reinterpret_cast<const grasshopper_fast_schedule*> (FastSchedule.GetData()), data, data);
    }

    void CipherGRASSHOPPER::EncryptRun (byte* data, size_t blockCount) const
    {
        cipher_path_in_use().grasshopper_encrypt_blocks (reinterpret_cast<const grasshopper_fast_schedule*> (FastSchedule.GetData()), data, blockCount);
    }

    void CipherGRASSHOPPER::DecryptRun (byte* data, size_t blockCount) const
    {
        cipher_path_in_use().grasshopper_decrypt_blocks (reinterpret_cast<const grasshopper_fast_schedule*> (FastSchedule.GetData()), data, blockCount);
    }

    void CipherGRASSHOPPER::EncryptXtsUnits (byte* data, size_t blockCount, const byte* tweaks) const
    {
        cipher_path_in_use().grasshopper_xts_encrypt_blocks (reinterpret_cast<const grasshopper_fast_schedule*> (FastSchedule.GetData()), data, blockCount, tweaks);
    }

    void CipherGRASSHOPPER::DecryptXtsUnits (byte* data, size_t blockCount, const byte* tweaks) const
    {
        cipher_path_in_use().grasshopper_xts_decrypt_blocks (reinterpret_cast<const grasshopper_fast_schedule*> (FastSchedule.GetData()), data, blockCount, tweaks);
    }

    void CipherGRASSHOPPER::EncryptWithSchedule (byte* data, const byte* schedule) const
    {
        // Uses the plain schedule layout, because per-unit schedules are derived in that layout.
        // Units with derived keys therefore run one block at a time on the plain schedule rather
        // than on FastSchedule.
        grasshopper_encrypt_block (AsGrasshopperSchedule (schedule), data, data);
    }

    void CipherGRASSHOPPER::DecryptWithSchedule (byte* data, const byte* schedule) const
    {
        grasshopper_decrypt_block (AsGrasshopperSchedule (schedule), data, data);
    }

    void CipherGRASSHOPPER::DeriveScheduledKey (byte* schedule, const byte* data, size_t length) const
    {
        // The length is counted in 8-byte units, so the 8 bytes of a unit number give a count of
        // 1.
        grasshopper_xor_key (AsGrasshopperSchedule (ScheduledKey.GetData()), reinterpret_cast<grasshopper_key_schedule*> (schedule),
            data, length / 8);
    }
}
