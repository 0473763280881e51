#ifndef VARNHOLDE_TESTS_SUPPORT_FORCEDCIPHERPATH_H
#define VARNHOLDE_TESTS_SUPPORT_FORCEDCIPHERPATH_H

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/CipherPath.h"

namespace Varnholde
{
    // Puts a cipher path in use for the object's life and the one before
    // back afterwards, also when a check fails.
    class ForcedCipherPath
    {
    public:
        explicit ForcedCipherPath (cipher_path path) : Previous (cipher_path_in_use().path), Forced (cipher_path_force (path)) { }
        ForcedCipherPath (const ForcedCipherPath&) = delete;
        ForcedCipherPath& operator= (const ForcedCipherPath&) = delete;
        ~ForcedCipherPath () { cipher_path_force (Previous); }

        // False for a path this processor cannot run: nothing changed.
        bool IsForced () const { return Forced; }

    private:
        const cipher_path Previous;
        const bool Forced;
    };

    inline std::vector<cipher_path> EveryCipherPath ()
    {
        return { cipher_path::portable, cipher_path::avx2, cipher_path::avx512 };
    }

    inline std::string CipherPathTestName (const ::testing::TestParamInfo<cipher_path>& info)
    {
        switch (info.param)
        {
        case cipher_path::avx2:
            return "avx2";
        case cipher_path::avx512:
            return "avx512";
        default:
            return "portable";
        }
    }

    // How a failing test names its path.
    inline void PrintTo (cipher_path path, std::ostream* stream)
    {
        *stream << CipherPathTestName (::testing::TestParamInfo<cipher_path> (path, 0));
    }

    // A test that runs once on each cipher path, with that path in use;
    // skipped for a path this processor cannot run. Instantiate with
    // ::testing::ValuesIn (EveryCipherPath()) and CipherPathTestName.
    class OnEveryCipherPath : public ::testing::TestWithParam<cipher_path>
    {
    protected:
        void SetUp () override
        {
            if (!Forced.IsForced())
                GTEST_SKIP() << "this processor cannot run the path";
        }

        ForcedCipherPath Forced { GetParam() };
    };
}

#endif
