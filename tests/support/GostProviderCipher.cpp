/*
 * Runs the kuznyechik-ecb cipher from the OpenSSL GOST provider inside a library context of its
 * own. The constructor loads the gostprov and default providers, fetches the cipher and creates
 * one encryption and one decryption context. SetKey gives both contexts the cipher and the key,
 * and Encrypt and Decrypt then push whole 16-byte blocks through them without padding. Any OpenSSL
 * failure becomes a std::runtime_error carrying the first queued error text.
 */
#include "tests/support/GostProviderCipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>
#include <stdexcept>

namespace Varnholde
{
    GostProviderCipher::GostProviderCipher()
    {
        try
        {
            Library = OSSL_LIB_CTX_new();
            Check(Library != nullptr, "OSSL_LIB_CTX_new");
            Gost = OSSL_PROVIDER_load(Library, "gostprov");
            Check(Gost != nullptr, "OSSL_PROVIDER_load(gostprov)");
            Default = OSSL_PROVIDER_load(Library, "default");
            Check(Default != nullptr, "OSSL_PROVIDER_load(default)");
            Cipher = EVP_CIPHER_fetch(Library, "kuznyechik-ecb", nullptr);
            Check(Cipher != nullptr, "EVP_CIPHER_fetch(kuznyechik-ecb)");
            Encryption = EVP_CIPHER_CTX_new();
            Decryption = EVP_CIPHER_CTX_new();
            Check(Encryption != nullptr && Decryption != nullptr, "EVP_CIPHER_CTX_new");
        }
        catch (...)
        {
            // A constructor that throws gets no destructor call, so Release frees here whatever
            // the earlier steps created.
            Release();
            throw;
        }
    }

    GostProviderCipher::~GostProviderCipher()
    {
        Release();
    }

    void GostProviderCipher::Release()
    {
        EVP_CIPHER_CTX_free(Decryption);
        EVP_CIPHER_CTX_free(Encryption);
        EVP_CIPHER_free(Cipher);
        // The providers are unloaded only when loaded, and before the library context that holds
        // them is freed.
        if (Default)
            OSSL_PROVIDER_unload(Default);
        if (Gost)
            OSSL_PROVIDER_unload(Gost);
        OSSL_LIB_CTX_free(Library);
        // Fields are set to null, so none is left pointing at a freed object.
        Decryption = Encryption = nullptr;
        Cipher = nullptr;
        Default = Gost = nullptr;
        Library = nullptr;
    }

    void GostProviderCipher::Check(bool success, const std::string &operation)
    {
        if (success)
            return;
        // This text is kept when a step failed without queueing an OpenSSL error.
        char text[256] = "no OpenSSL error queued";
        if (const unsigned long code = ERR_get_error())
            ERR_error_string_n(code, text, sizeof(text));
        // ERR_get_error took only the earliest error. The rest are dropped so they cannot show up
        // in a later failure's message.
        ERR_clear_error();
        throw std::runtime_error("OpenSSL GOST provider: " + operation + " failed: " + text);
    }

    void GostProviderCipher::SetKey(const uint8_t *key)
    {
        // The provider refuses to key a context a second time; a reset context
        // takes a new key.
        Check(EVP_CIPHER_CTX_reset(Encryption) == 1 && EVP_CIPHER_CTX_reset(Decryption) == 1, "EVP_CIPHER_CTX_reset");
        // The fifth argument, 1, selects encryption, and 0 on the next line selects decryption. No
        // IV is passed.
        Check(EVP_CipherInit_ex2(Encryption, Cipher, key, nullptr, 1, nullptr) == 1, "EVP_CipherInit_ex2(encrypt)");
        Check(EVP_CipherInit_ex2(Decryption, Cipher, key, nullptr, 0, nullptr) == 1, "EVP_CipherInit_ex2(decrypt)");
        // With padding off, output is exactly as long as input, which Run checks.
        Check(EVP_CIPHER_CTX_set_padding(Encryption, 0) == 1 && EVP_CIPHER_CTX_set_padding(Decryption, 0) == 1, "EVP_CIPHER_CTX_set_padding");
    }

    void GostProviderCipher::Run(EVP_CIPHER_CTX *context, const uint8_t *in, uint8_t *out, size_t size)
    {
        // Only whole 16-byte blocks are accepted: 32 bytes passes and 20 throws. The INT_MAX limit
        // exists because EVP_CipherUpdate takes an int length.
        if (size % 16 != 0 || size > INT_MAX)
            throw std::invalid_argument("GostProviderCipher: size must be a multiple of 16 bytes");
        int written = 0;
        Check(EVP_CipherUpdate(context, out, &written, in, static_cast<int>(size)) == 1, "EVP_CipherUpdate");
        // Any shortfall between bytes written and bytes given is treated as a failure.
        Check(written == static_cast<int>(size), "EVP_CipherUpdate (short output)");
    }

    void GostProviderCipher::Encrypt(const uint8_t *in, uint8_t *out, size_t size)
    {
        Run(Encryption, in, out, size);
    }

    void GostProviderCipher::Decrypt(const uint8_t *in, uint8_t *out, size_t size)
    {
        Run(Decryption, in, out, size);
    }
}
