#ifndef VARNHOLDE_VOLUME_ENCRYPTIONSELFTEST_H
#define VARNHOLDE_VOLUME_ENCRYPTIONSELFTEST_H

#include <string>

#include "platform/PlatformBase.h"
#include "volume/Cipher.h"

namespace Varnholde
{
    // One cipher known answer; block-size bytes of the 16 are used.
    struct CipherTestVector
    {
        byte Key[32];
        byte Plaintext[16];
        byte Ciphertext[16];
    };

    // Runs the vectors on the cipher (encryption only); TestFailed at the
    // first wrong block.
    void TestCipher (Cipher& cipher, const CipherTestVector* testVectors, size_t testVectorCount);

    // Known-answer checks of the built-in algorithms, run before they are
    // trusted with a volume. Each throws TestFailed at its first failed check;
    // the message names the check.
    class EncryptionSelfTest
    {
    public:
        // Each test, then each again.
        static void TestAll ();
        // GOST 28147-89 with its key-derived table, one block and a 1 KiB run.
        static void TestCiphers ();
        // Both algorithms in XTS at four starting units near 2^40 (through
        // the thread pool when it runs) and from unit 0, there and back;
        // fails too when an algorithm is missing.
        static void TestXts ();
        // PBKDF2 over the three hashes.
        static void TestPkcs5 ();
        // The cipher path in use, on which the tests run: "portable",
        // "AVX2" or "AVX-512".
        static std::wstring GetCipherPathName ();

        // The stored answers.
        static const CipherTestVector GostTestVector;
        // CRC-32 of the 1024 bytes 0, 1, ..., 255, 0, ... encrypted with the
        // key 0, 1, ..., 31.
        static const uint32 GostRampCheckValue;
        // Key1 and Key2 of the XTS-AES-256 vectors 10 to 14 of IEEE 1619.
        static const byte XtsKey1[32];
        static const byte XtsKey2[32];
        static constexpr size_t XtsStartCount = 4;
        static const uint64 XtsStartUnits[XtsStartCount];
        // CRC-32 of the 2048-byte plaintext (bytes 0 to 255, eight times) and
        // of its XTS encryptions: [GOST, GRASSHOPPER][each start unit, then unit 0].
        static const uint32 XtsPlaintextCheckValue;
        static const uint32 XtsCheckValues[2][XtsStartCount + 1];
        static const char Pkcs5Password[9];
        static const byte Pkcs5Salt[4];
        static constexpr int Pkcs5IterationCount = 5;
        // 4-byte keys of HMAC-Whirlpool, HMAC-GOST R 34.11-2012 and HMAC-GOST R 34.11-94.
        static const byte Pkcs5Results[3][4];

    private:
        EncryptionSelfTest () = delete;
    };
}

#endif
