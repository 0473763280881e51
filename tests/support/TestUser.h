#ifndef VARNHOLDE_TESTS_SUPPORT_TESTUSER_H
#define VARNHOLDE_TESTS_SUPPORT_TESTUSER_H

#include <sys/types.h>

#include <string>

namespace Varnholde
{
    // A system user of the test's own, without a home directory, with the
    // password given; removed with the object, also after a failed test.
    // A test may have several at once.
    class TestUser
    {
    public:
        explicit TestUser (const std::string& password);
        TestUser (const TestUser&) = delete;
        TestUser& operator= (const TestUser&) = delete;
        ~TestUser ();

        const std::string Name;
        uid_t Id;
        // The user's own group.
        gid_t GroupId;
    };
}

#endif
