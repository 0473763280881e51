#include <gtest/gtest.h>

#include "platform/PlatformTest.h"

namespace Varnholde
{
    TEST (PlatformSelfTestTest, PassesAndPassesAgainInTheSameProcess)
    {
        EXPECT_TRUE (PlatformTest::TestAll());
        EXPECT_TRUE (PlatformTest::TestAll());
    }

    TEST (PlatformSelfTestTest, PartsRunOnTheirOwn)
    {
        EXPECT_NO_THROW (PlatformTest::SerializerTest());
        EXPECT_NO_THROW (PlatformTest::ThreadTest());
        EXPECT_NO_THROW (PlatformTest::ThreadTest());
    }
}
