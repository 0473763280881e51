#ifndef VARNHOLDE_TESTS_SUPPORT_ONEVERYCIPHERPATH_H
#define VARNHOLDE_TESTS_SUPPORT_ONEVERYCIPHERPATH_H

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ForcedCipherPath.h"

namespace Varnholde
{
    inline std::string CipherPathTestName (const ::testing::TestParamInfo<cipher_path>& info)
    {
        return CipherPathShortName (info.param);
    }

    // How a failing test names its path.
    inline void PrintTo (cipher_path path, std::ostream* stream)
    {
        *stream << CipherPathShortName (path);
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
