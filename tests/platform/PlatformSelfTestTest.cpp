/*
 * Checks that PlatformSelfTest::TestAll passes twice in one process, and that SerializerTest and
 * ThreadTest each run alone without throwing, ThreadTest twice.
 */
#include <gtest/gtest.h>

#include "platform/PlatformSelfTest.h"

namespace Varnholde
{
    TEST (PlatformSelfTestTest, PassesAndPassesAgainInTheSameProcess)
    {
        EXPECT_TRUE (PlatformSelfTest::TestAll());
        EXPECT_TRUE (PlatformSelfTest::TestAll());
    }

    TEST (PlatformSelfTestTest, PartsRunOnTheirOwn)
    {
        EXPECT_NO_THROW (PlatformSelfTest::SerializerTest());
        EXPECT_NO_THROW (PlatformSelfTest::ThreadTest());
        EXPECT_NO_THROW (PlatformSelfTest::ThreadTest());
    }
}
