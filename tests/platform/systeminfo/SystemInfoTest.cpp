// Linked with -Wl,--wrap=uname: the platform library's uname() passes through
// the hook below, which can report another kernel release or fail.

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "platform/SystemInfo.h"
#include "tests/support/ExceptionExpectations.h"

// With the uname wrap in place, the linker binds this name to the C library's own uname, so the
// hook can still return the true fields.
extern "C" int __real_uname (struct utsname* name);

namespace
{
    // When not null, this text replaces the release field of each successful uname call. Tests set
    // it before calling, and TearDown clears it, so one test's value cannot reach the next.
    const char* FakeRelease = nullptr;
    // When true, every uname call fails before the real one is reached.
    bool FailUname = false;
}

extern "C" int __wrap_uname (struct utsname* name)
{
    if (FailUname)
    {
        // Failures checks that this exact code comes back through SystemException::GetErrorCode.
        errno = EFAULT;
        return -1;
    }

    // The real call still runs, so every field except release stays genuine. The release is
    // replaced only when the call succeeded.
    int result = __real_uname (name);
    if (result == 0 && FakeRelease)
    {
        // strncpy does not terminate a source that fills the field, so the next line always writes
        // the terminator. A release longer than the field is cut to fit it.
        std::strncpy (name->release, FakeRelease, sizeof (name->release) - 1);
        name->release[sizeof (name->release) - 1] = '\0';
    }
    return result;
}

namespace Varnholde
{
    namespace
    {
        class SystemInfoTest : public ::testing::Test
        {
        protected:
            // The hook's state is global, so it is reset after each test, failed ones included.
            void TearDown () override
            {
                FakeRelease = nullptr;
                FailUname = false;
            }
        };
    }

    TEST_F (SystemInfoTest, VersionIsTheLeadingNumbersOfTheRelease)
    {
        // The expected vectors hold the dot-separated numbers at the front of the release. A field
        // that starts with digits gives those digits, and the scan ends after it at a dash. For
        // example, "2.6.32-5-686" gives 2, 6 and then 32 from "32-5-686". A field with no leading
        // digit ends the scan, so "4.x.1" keeps only 4.
        struct { const char* Release; std::vector<int> Version; const char* Source; } cases[] = {
            { "3.10.0-1160.el7", { 3, 10, 0 }, "enterprise kernel: the scan stops at el7" },
            { "2.6.32-5-686", { 2, 6, 32 }, "distribution suffix cut at the dash" },
            { "4.4", { 4, 4 }, "two numbers only" },
            { "2.6.24.1", { 2, 6, 24, 1 }, "a fourth number is kept" },
            { "4..9", { 4, 9 }, "a doubled separator gives no empty field" },
            { "5.15.0-rc3+", { 5, 15, 0 }, "release candidate" },
            { "6.18.44-fc-v1782", { 6, 18, 44 }, "virtual machine kernel" },
            { "4.x.1", { 4 }, "a field without a leading digit ends the scan" },
            { "v4.4", { }, "nothing before the first non-number field" },
            { "", { }, "empty release" },
        };

        for (const auto& c : cases)
        {
            // A new release is set before each call, so the loop relies on GetVersion asking uname
            // again every time rather than reusing an earlier answer.
            FakeRelease = c.Release;
            EXPECT_EQ (c.Version, SystemInfo::GetVersion()) << c.Release << " (" << c.Source << ")";
        }
    }

    TEST_F (SystemInfoTest, VersionComparison)
    {
        // Only the first three numbers are compared, in order. For "2.6.32-5-686" against 2.6.24,
        // the first two are equal and 32 > 24, so the answer is true.
        struct { const char* Release; int Major, Minor, Third; bool AtLeast; } cases[] = {
            { "2.6.32-5-686", 2, 6, 24, true },
            { "2.6.23", 2, 6, 24, false },
            { "2.6.24", 2, 6, 24, true },
            { "3.0", 2, 6, 24, true },
            { "4.4", 4, 4, 0, true },          // a missing third number counts as 0
            { "4.4", 4, 4, 1, false },
            { "2.6.24.1", 2, 6, 25, false },   // the fourth number does not count
            { "2.6.24.1", 2, 6, 24, true },
            { "10.0.0", 9, 99, 999, true },
            { "300.1.1", 2, 6, 24, true },     // far beyond what 32-bit weighted sums hold
        };

        for (const auto& c : cases)
        {
            FakeRelease = c.Release;
            EXPECT_EQ (c.AtLeast, SystemInfo::IsVersionAtLeast (c.Major, c.Minor, c.Third))
                << c.Release << " against " << c.Major << "." << c.Minor << "." << c.Third;
        }
    }

    TEST_F (SystemInfoTest, RunningKernelIsNewerThanTheOldestSupported)
    {
        EXPECT_TRUE (SystemInfo::IsVersionAtLeast (2, 6, 24));

        std::vector<int> version = SystemInfo::GetVersion();
        ASSERT_GE (version.size(), 2u);
        // Asking for one minor version above the running kernel must fail. A kernel reporting 6.8
        // is asked about 6.9.0.
        EXPECT_FALSE (SystemInfo::IsVersionAtLeast (version[0], version[1] + 1, 0));
    }

    TEST_F (SystemInfoTest, Failures)
    {
        // GetVersion gives {4}, {} and {} for these releases without throwing. IsVersionAtLeast
        // instead throws when fewer than two numbers come back; "4.4" in VersionComparison shows
        // that two are enough.
        for (const char* release : { "4.x.1", "v4.4", "" })
        {
            FakeRelease = release;
            EXPECT_THROW_AT (SystemInfo::IsVersionAtLeast (2, 6, 24), ParameterIncorrect, "Varnholde::SystemInfo::IsVersionAtLeast");
        }

        FakeRelease = "4294967295.1";
        // The conversion's own exception leaves GetVersion unchanged, with the converter's
        // position as its message.
        EXPECT_THROW_AT (SystemInfo::GetVersion(), ParameterIncorrect, "Varnholde::StringConverter::ToUInt32");

        FakeRelease = nullptr;
        FailUname = true;
        EXPECT_THROW_AT (SystemInfo::GetVersion(), SystemException, "Varnholde::SystemInfo::GetVersion");
        // EXPECT_THROW_AT checks only the type and the message, so a second call is needed to read
        // the error code. If nothing is thrown, the catch never runs and only the earlier
        // expectation fails.
        try
        {
            SystemInfo::GetVersion();
        }
        catch (const SystemException& e)
        {
            EXPECT_EQ (EFAULT, e.GetErrorCode());
        }
    }
}
