#ifndef VARNHOLDE_TESTS_CRYPTO_ORACLE_LIBGCRYPTSETUP_H
#define VARNHOLDE_TESTS_CRYPTO_ORACLE_LIBGCRYPTSETUP_H

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace Varnholde
{
    // Base of the suites that compare with libgcrypt: initialises the library
    // once per suite, as it requires before first use.
    class LibgcryptOracleTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            ASSERT_NE(gcry_check_version(GCRYPT_VERSION), nullptr);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }

        static std::vector<uint8_t> LibgcryptDigest(int algorithm, const std::vector<uint8_t> &message)
        {
            std::vector<uint8_t> digest(gcry_md_get_algo_dlen(algorithm));
            gcry_md_hash_buffer(algorithm, digest.data(), message.data(), message.size());
            return digest;
        }
    };
}

#endif
