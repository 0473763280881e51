// The platform self test against a platform that misbehaves. The binary is
// linked with -Wl,--wrap for the functions below, so the self test's calls to
// them pass through these hooks, which forward to the real function unless a
// test asks for a fault. (The symbols are the mangled names of the member and
// static functions; a member hook takes the object as its first argument, as
// the function itself does.)

#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "platform/PlatformSelfTest.h"
#include "platform/Serializer.h"
#include "platform/SyncEvent.h"
#include "platform/Thread.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        enum class Fault
        {
            None,
            SlowWakeUp,              // a woken thread goes on only after a while
            SplitDropsLastField,
            SplitAddsAField,
            TrimLeavesTheLineEnd,
            StringListLosesAnElement,
        };

        // Set only while no thread of the self test runs.
        Fault InjectedFault = Fault::None;
    }

    void RealWait (SyncEvent* event) asm ("__real__ZN9Varnholde9SyncEvent4WaitEv");
    void WrappedWait (SyncEvent* event) asm ("__wrap__ZN9Varnholde9SyncEvent4WaitEv");

    std::vector<std::string> RealSplit (const std::string& str, const std::string& separators, bool returnEmptyFields)
        asm ("__real__ZN9Varnholde15StringConverter5SplitERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_b");
    std::vector<std::string> WrappedSplit (const std::string& str, const std::string& separators, bool returnEmptyFields)
        asm ("__wrap__ZN9Varnholde15StringConverter5SplitERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_b");

    std::string RealTrim (const std::string& str)
        asm ("__real__ZN9Varnholde15StringConverter4TrimERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
    std::string WrappedTrim (const std::string& str)
        asm ("__wrap__ZN9Varnholde15StringConverter4TrimERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");

    std::list<std::string> RealDeserializeStringList (Serializer* serializer, const std::string& name)
        asm ("__real__ZN9Varnholde10Serializer21DeserializeStringListERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
    std::list<std::string> WrappedDeserializeStringList (Serializer* serializer, const std::string& name)
        asm ("__wrap__ZN9Varnholde10Serializer21DeserializeStringListERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");

    void WrappedWait (SyncEvent* event)
    {
        RealWait (event);
        // As if the woken thread lost the processor before it could go on.
        if (InjectedFault == Fault::SlowWakeUp)
            Thread::Sleep (20);
    }

    std::vector<std::string> WrappedSplit (const std::string& str, const std::string& separators, bool returnEmptyFields)
    {
        std::vector<std::string> fields = RealSplit (str, separators, returnEmptyFields);
        if (InjectedFault == Fault::SplitDropsLastField && !fields.empty())
            fields.pop_back();
        if (InjectedFault == Fault::SplitAddsAField)
            fields.push_back ("str4");
        return fields;
    }

    std::string WrappedTrim (const std::string& str)
    {
        std::string trimmed = RealTrim (str);
        return InjectedFault == Fault::TrimLeavesTheLineEnd ? trimmed + "\r\n" : trimmed;
    }

    std::list<std::string> WrappedDeserializeStringList (Serializer* serializer, const std::string& name)
    {
        std::list<std::string> values = RealDeserializeStringList (serializer, name);
        if (InjectedFault == Fault::StringListLosesAnElement && !values.empty())
            values.pop_back();
        return values;
    }

    namespace
    {
        class PlatformSelfTestFaultTest : public ::testing::Test
        {
        protected:
            void TearDown () override
            {
                InjectedFault = Fault::None;
            }
        };
    }

    TEST_F (PlatformSelfTestFaultTest, ASlowWokenThreadLeavesNoSignalForTheNextRun)
    {
        // Signalling on while the last woken thread has not yet counted itself
        // out leaves a signal pending; the next run's first thread then
        // returns at once and that run never sees all three threads waiting.
        InjectedFault = Fault::SlowWakeUp;
        EXPECT_NO_THROW (EXPECT_TRUE (PlatformSelfTest::TestAll()));
        EXPECT_NO_THROW (EXPECT_TRUE (PlatformSelfTest::TestAll()));
        InjectedFault = Fault::None;
        EXPECT_NO_THROW (EXPECT_TRUE (PlatformSelfTest::TestAll()));
    }

    TEST_F (PlatformSelfTestFaultTest, FaultsOfTheStringFunctionsAndListsFailTheTest)
    {
        struct { Fault Injected; const char* FailingTest; const char* Description; } cases[] = {
            { Fault::SplitDropsLastField, "Varnholde::PlatformSelfTest::TestAll", "a split that loses a field" },
            { Fault::SplitAddsAField, "Varnholde::PlatformSelfTest::TestAll", "a split that invents a field" },
            { Fault::TrimLeavesTheLineEnd, "Varnholde::PlatformSelfTest::TestAll", "a trim that leaves the line end" },
            { Fault::StringListLosesAnElement, "Varnholde::PlatformSelfTest::SerializerTest", "a list read back short" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.Description);
            InjectedFault = c.Injected;
            EXPECT_THROW_AT (PlatformSelfTest::TestAll(), TestFailed, c.FailingTest);
        }

        InjectedFault = Fault::None;
        EXPECT_TRUE (PlatformSelfTest::TestAll());
    }
}
