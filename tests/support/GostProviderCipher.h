#ifndef VARNHOLDE_TESTS_SUPPORT_GOSTPROVIDERCIPHER_H
#define VARNHOLDE_TESTS_SUPPORT_GOSTPROVIDERCIPHER_H

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;
typedef struct ossl_provider_st OSSL_PROVIDER;
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace Varnholde
{
    // GOST R 34.12-2015 ("kuznyechik-ecb") from the OpenSSL GOST provider, an
    // outside implementation to compare against. It lives in a library
    // context of its own, so loading the provider changes nothing for other
    // users of OpenSSL in the process. Keys and blocks are in the standard's
    // byte order, as in the system's own cipher. Failures throw
    // std::runtime_error with OpenSSL's error text.
    class GostProviderCipher
    {
    public:
        GostProviderCipher();
        ~GostProviderCipher();

        GostProviderCipher(const GostProviderCipher &) = delete;
        GostProviderCipher &operator=(const GostProviderCipher &) = delete;

        // Keys both directions with a 32-byte key.
        void SetKey(const uint8_t *key);

        // size is a multiple of 16; in and out may be the same buffer.
        void Encrypt(const uint8_t *in, uint8_t *out, size_t size);
        void Decrypt(const uint8_t *in, uint8_t *out, size_t size);

    private:
        static void Check(bool success, const std::string &operation);
        void Release();
        void Run(EVP_CIPHER_CTX *context, const uint8_t *in, uint8_t *out, size_t size);

        OSSL_LIB_CTX *Library = nullptr;
        OSSL_PROVIDER *Gost = nullptr;
        OSSL_PROVIDER *Default = nullptr;
        EVP_CIPHER *Cipher = nullptr;
        EVP_CIPHER_CTX *Encryption = nullptr;
        EVP_CIPHER_CTX *Decryption = nullptr;
    };
}

#endif
