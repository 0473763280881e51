// The register wipes clear what the vector functions leave, and nothing a
// caller keeps: every vector register is the caller's to save across a
// call, and the compiler must know that the wipes clobber them.
#include <gtest/gtest.h>

#include "tests/crypto/wipe/RegisterWipeCaller.h"

namespace Varnholde
{
    namespace
    {
        TEST(VectorRegisterWipe, KeepsWhatTheCallerHoldsInAVectorRegister)
        {
            __builtin_cpu_init();
            if (!__builtin_cpu_supports("avx"))
                GTEST_SKIP() << "this processor has no AVX";
            EXPECT_EQ(TripledAcrossAvxRegisterWipe(2.5), 7.5);
            if (__builtin_cpu_supports("avx512f"))
            {
                EXPECT_EQ(TripledAcrossAvx512RegisterWipe(2.5), 7.5);
            }
        }
    }
}
