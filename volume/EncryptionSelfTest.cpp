/*
 * Known-answer checks for the volume encryption. The GOST block cipher is checked against a stored
 * vector and a CRC-32 of a 1 KiB round trip. Every algorithm that supports XTS is run through
 * sector encryption and whole-buffer encryption and back. PBKDF2 keys are derived with three
 * hashes. Each check compares with a constant defined here and throws TestFailed at the first
 * mismatch, so a normal return means every check passed.
 */
#include "volume/EncryptionSelfTest.h"

#include <cstring>
#include <typeinfo>

#include "crypto/CipherPath.h"
#include "crypto/common/Crc32.h"
#include "platform/PlatformExceptions.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/EncryptionModeXTS.h"
#include "volume/Pkcs5Kdf.h"
#include "volume/VolumePassword.h"

namespace Varnholde
{
    // Key and plaintext of the Magma example of GOST R 34.12-2015; the
    // ciphertext is this system's GOST 28147-89, whose table is derived
    // from the key.
    const CipherTestVector EncryptionSelfTest::GostTestVector = {
        { 0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00,
          0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff },
        { 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10 },
        { 0x59, 0x94, 0xb8, 0xe5, 0xda, 0xe0, 0xd6, 0xc4 }
    };

    // Compared with the CRC of the ramp after encryption; the plaintext ramp's CRC is computed at
    // run time instead of being stored.
    const uint32 EncryptionSelfTest::GostRampCheckValue = 0xc06e0704;

    const byte EncryptionSelfTest::XtsKey1[32] = {
        0x27, 0x18, 0x28, 0x18, 0x28, 0x45, 0x90, 0x45, 0x23, 0x53, 0x60, 0x28, 0x74, 0x71, 0x35, 0x26,
        0x62, 0x49, 0x77, 0x57, 0x24, 0x70, 0x93, 0x69, 0x99, 0x59, 0x57, 0x49, 0x66, 0x96, 0x76, 0x27
    };

    const byte EncryptionSelfTest::XtsKey2[32] = {
        0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 0x97, 0x93, 0x23, 0x84, 0x62, 0x64, 0x33, 0x83, 0x27, 0x95,
        0x02, 0x88, 0x41, 0x97, 0x16, 0x93, 0x99, 0x37, 0x51, 0x05, 0x82, 0x09, 0x74, 0x94, 0x45, 0x92
    };

    // With four sectors per run, the first three starts cross 2^40: from 2^40-1 the run covers
    // units 2^40-1 to 2^40+2, while from 2^40-4 it ends at 2^40-1.
    const uint64 EncryptionSelfTest::XtsStartUnits[XtsStartCount] = {
        (uint64 (1) << 40) - 1, (uint64 (1) << 40) - 2, (uint64 (1) << 40) - 3, (uint64 (1) << 40) - 4
    };

    const uint32 EncryptionSelfTest::XtsPlaintextCheckValue = 0x9f5edd58;

    const uint32 EncryptionSelfTest::XtsCheckValues[2][XtsStartCount + 1] = {
        { 0x05eacf7d, 0x5b5926d9, 0xcf0cfdd1, 0xe82865a8, 0x5d31eec2 },
        { 0x6b86e72e, 0xa4f8637d, 0xfd83e76d, 0xb24fc47b, 0xd6d39cdb }
    };

    const char EncryptionSelfTest::Pkcs5Password[9] = "Varnhold";
    const byte EncryptionSelfTest::Pkcs5Salt[4] = { 0x73, 0x61, 0x6c, 0x74 };

    const byte EncryptionSelfTest::Pkcs5Results[3][4] = {
        { 0x75, 0x70, 0x25, 0x61 },
        { 0xfa, 0xa8, 0xc0, 0x20 },
        { 0x4b, 0x64, 0xa8, 0x5c }
    };

    namespace
    {
        // Four 512-byte sectors make 2048 bytes, so the plaintext is bytes 0 to 255 eight times
        // over.
        const size_t XtsSectorSize = 512;
        const size_t XtsSectorCount = 4;
        const size_t XtsDataSize = XtsSectorSize * XtsSectorCount;

        uint32 Crc32 (const Buffer& data)
        {
            return crc32_compute (data.GetData(), static_cast<int32> (data.Size()));
        }

        // Bytes 0 to 255, repeated over the buffer.
        void FillXtsPlaintext (Buffer& data)
        {
            // The byte cast keeps i modulo 256, so byte 300 holds 44.
            for (size_t i = 0; i < data.Size(); ++i)
                data.GetData()[i] = static_cast<byte> (i);
        }

        // Key1 for the algorithm; for the mode, Key2 over 0, 1, 2, ... when
        // the mode wants more than 32 bytes.
        void KeyForXts (EncryptionAlgorithm& algorithm, SharedPtr<EncryptionMode> mode)
        {
            algorithm.SetKey (ConstBufferPtr (EncryptionSelfTest::XtsKey1, sizeof (EncryptionSelfTest::XtsKey1)).GetRange (0, algorithm.GetKeySize()));

            // The mode key has the algorithm's key size and is first filled with 0, 1, 2, ..., so
            // any bytes past the 32 copied from Key2 keep that ramp.
            SecureBuffer modeKey (algorithm.GetKeySize());
            for (size_t i = 0; i < modeKey.Size(); ++i)
                modeKey.GetData()[i] = static_cast<byte> (i);
            modeKey.GetRange (0, modeKey.Size()).CopyFrom (ConstBufferPtr (EncryptionSelfTest::XtsKey2, sizeof (EncryptionSelfTest::XtsKey2)));

            mode->SetKey (modeKey);
            algorithm.SetMode (mode);
        }

        // typeid compares the exact dynamic type, so a subclass or a cascade containing GOST
        // counts as another algorithm here.
        bool IsGost (const EncryptionAlgorithm& algorithm) { return typeid (algorithm) == typeid (GOST); }
        bool IsGrasshopper (const EncryptionAlgorithm& algorithm) { return typeid (algorithm) == typeid (GRASSHOPPER); }
    }

    // Each vector rekeys the cipher with all 32 key bytes; for an 8-byte-block cipher, only the
    // first 8 of the 16 plaintext and ciphertext bytes take part.
    void TestCipher (Cipher& cipher, const CipherTestVector* testVectors, size_t testVectorCount)
    {
        for (size_t i = 0; i < testVectorCount; ++i)
        {
            cipher.SetKey (ConstBufferPtr (testVectors[i].Key, sizeof (testVectors[i].Key)));

            byte block[16];
            std::memcpy (block, testVectors[i].Plaintext, cipher.GetBlockSize());
            cipher.EncryptBlock (block);

            if (std::memcmp (block, testVectors[i].Ciphertext, cipher.GetBlockSize()) != 0)
                throw TestFailed (SRC_POS);
        }
    }

    void EncryptionSelfTest::TestAll ()
    {
        TestCiphers();
        TestXts();
        TestPkcs5();
        TestCiphers();
        TestXts();
        TestPkcs5();
    }

    std::wstring EncryptionSelfTest::GetCipherPathName ()
    {
        const std::string name = cipher_path_in_use().name;
        return std::wstring (name.begin(), name.end());
    }

    void EncryptionSelfTest::TestCiphers ()
    {
        CipherGOST cipher;
        TestCipher (cipher, &GostTestVector, 1);

        Buffer ramp (1024);
        for (size_t i = 0; i < ramp.Size(); ++i)
            ramp.GetData()[i] = static_cast<byte> (i);
        // The plaintext CRC is taken before encryption so the decryption below can be checked
        // against it.
        const uint32 rampCheckValue = Crc32 (ramp);

        // The key is bytes 0 to 31 of the ramp, taken while the ramp is still plaintext.
        cipher.SetKey (ramp.GetRange (0, 32));
        // With GOST's 8-byte blocks, 1024 bytes give 128 blocks, so the whole ramp goes through in
        // one call.
        cipher.EncryptBlocks (ramp.GetData(), ramp.Size() / cipher.GetBlockSize());
        if (Crc32 (ramp) != GostRampCheckValue)
            throw TestFailed (SRC_POS);

        cipher.DecryptBlocks (ramp.GetData(), ramp.Size() / cipher.GetBlockSize());
        if (Crc32 (ramp) != rampCheckValue)
            throw TestFailed (SRC_POS);
    }

    void EncryptionSelfTest::TestXts ()
    {
        Buffer data (XtsDataSize);
        // GOST and GRASSHOPPER each add two per column (stored value and round trip), and any
        // other algorithm adds one. With five columns, the total of 20 is reached only when those
        // two run and no other algorithm does.
        size_t passedCount = 0;

        EncryptionAlgorithmList algorithms = EncryptionAlgorithm::GetAvailableAlgorithms();

        // A column for each start unit, through the sector operations; the
        // last for the header's path, Encrypt and Decrypt from unit 0.
        for (size_t column = 0; column <= XtsStartCount; ++column)
        {
            const bool headerPath = column == XtsStartCount;

            for (const SharedPtr<EncryptionAlgorithm>& algorithm : algorithms)
            {
                // A fresh mode for each algorithm and column, so no key or cipher list carries
                // over from the previous run.
                SharedPtr<EncryptionMode> mode (new EncryptionModeXTS());
                // Algorithms that refuse XTS are skipped and add nothing to passedCount.
                if (!algorithm->IsModeSupported (mode))
                    continue;
                KeyForXts (*algorithm, mode);

                FillXtsPlaintext (data);
                if (headerPath)
                    algorithm->Encrypt (data.GetData(), data.Size());
                else
                    algorithm->EncryptSectors (data.GetData(), XtsStartUnits[column], XtsSectorCount, XtsSectorSize);
                const uint32 checkValue = Crc32 (data);

                // Only these two have stored answers; any other algorithm only has to change the
                // data and then restore it.
                if (IsGost (*algorithm))
                {
                    if (checkValue != XtsCheckValues[0][column])
                        throw TestFailed (SRC_POS);
                    ++passedCount;
                }
                else if (IsGrasshopper (*algorithm))
                {
                    if (checkValue != XtsCheckValues[1][column])
                        throw TestFailed (SRC_POS);
                    ++passedCount;
                }
                else if (checkValue == XtsPlaintextCheckValue)
                {
                    throw TestFailed (SRC_POS);
                }

                if (headerPath)
                    algorithm->Decrypt (data.GetData(), data.Size());
                else
                    algorithm->DecryptSectors (data.GetData(), XtsStartUnits[column], XtsSectorCount, XtsSectorSize);
                // Every algorithm, including those without stored values, must decrypt back to the
                // plaintext.
                if (Crc32 (data) != XtsPlaintextCheckValue)
                    throw TestFailed (SRC_POS);
                ++passedCount;
            }
        }

        // Both algorithms, every check: a lost algorithm or mode ends here.
        if (passedCount != 2 * 2 * (XtsStartCount + 1))
            throw TestFailed (SRC_POS);
    }

    void EncryptionSelfTest::TestPkcs5 ()
    {
        // sizeof minus one leaves out the terminating NUL, so the password is the eight letters.
        const VolumePassword password (reinterpret_cast<const byte*> (Pkcs5Password), sizeof (Pkcs5Password) - 1);
        const ConstBufferPtr salt (Pkcs5Salt, sizeof (Pkcs5Salt));
        // One 4-byte buffer serves all three derivations; each compare reads what the derivation
        // just before it wrote.
        SecureBuffer key (sizeof (Pkcs5Results[0]));

        Pkcs5HmacWhirlpool().DeriveKey (key, password, salt, Pkcs5IterationCount);
        if (std::memcmp (key.GetData(), Pkcs5Results[0], key.Size()) != 0)
            throw TestFailed (SRC_POS);

        Pkcs5HmacStribog().DeriveKey (key, password, salt, Pkcs5IterationCount);
        if (std::memcmp (key.GetData(), Pkcs5Results[1], key.Size()) != 0)
            throw TestFailed (SRC_POS);

        Pkcs5HmacGostHash().DeriveKey (key, password, salt, Pkcs5IterationCount);
        if (std::memcmp (key.GetData(), Pkcs5Results[2], key.Size()) != 0)
            throw TestFailed (SRC_POS);
    }
}
