/*
 * Replaces five library functions with hooks that each misbehave when one global switch is set. It
 * then checks that the encryption self-test reports each fault in the expected check, whether that
 * check runs alone or inside TestAll. The tests set the switches in Faults and the hooks read
 * them, so the fixture resets Faults before and after every test. Each test runs twice, once
 * without and once with the encryption thread pool, picked by the boolean parameter.
 */
#include <sched.h>
#include <cstring>
#include <functional>
#include <typeinfo>

#include <unistd.h>

#include <gtest/gtest.h>

#include "crypto/gost28147/Gost28147.h"
#include "crypto/grasshopper/GrasshopperFast.h"
#include "platform/PlatformExceptions.h"
#include "tests/support/ExceptionExpectations.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/EncryptionSelfTest.h"
#include "volume/EncryptionThreadPool.h"

namespace Varnholde
{
    // Deliberately broken algorithms, each switched on by one test: the
    // volume layer's calls of these functions reach the hooks below.
    struct AlgorithmFaults
    {
        // Read by WrappedGostSetKey: the real key words are kept, but the substitution table is
        // replaced by the one built from a fixed key.
        bool KeyIndependentGostTable = false;
        // Read by WrappedGostXorKey: the per-unit data is ignored and the source key words are
        // copied unchanged.
        bool NoPerUnitGostKeyWords = false;
        // Read by WrappedGrasshopperFastSetKey: one bit of a single encryption round key is
        // flipped after the real schedule is built.
        bool WrongGrasshopperRoundKey = false;
        // Read by WrappedPbkdf2Stribog: one extra iteration is added to whatever count the caller
        // asked for.
        bool WrongStribogIterationCount = false;
        // Read by WrappedGetAvailableAlgorithms: every Grasshopper entry is dropped from the list.
        bool GrasshopperMissing = false;
    };

    // Shared by the hooks and the tests; the default value switches every fault off, so the hooks
    // then just forward to the real functions.
    AlgorithmFaults Faults;

    // The asm labels give each Real and Wrapped declaration the __real_ and __wrap_ symbol of the
    // mangled library function, so each hook can still call the genuine implementation.
    void RealGostSetKey (const uint8_t* key, gost_key_schedule* schedule)
        asm ("__real__ZN9Varnholde12gost_set_keyEPKhPNS_17gost_key_scheduleE");
    void WrappedGostSetKey (const uint8_t* key, gost_key_schedule* schedule)
        asm ("__wrap__ZN9Varnholde12gost_set_keyEPKhPNS_17gost_key_scheduleE");
    void RealGostXorKey (const gost_key_schedule* source, gost_key_schedule* destination, const uint8_t* data, uint32_t count)
        asm ("__real__ZN9Varnholde12gost_xor_keyEPKNS_17gost_key_scheduleEPS0_PKhj");
    void WrappedGostXorKey (const gost_key_schedule* source, gost_key_schedule* destination, const uint8_t* data, uint32_t count)
        asm ("__wrap__ZN9Varnholde12gost_xor_keyEPKNS_17gost_key_scheduleEPS0_PKhj");
    void RealGrasshopperFastSetKey (const uint8_t* key, grasshopper_fast_schedule* schedule)
        asm ("__real__ZN9Varnholde24grasshopper_fast_set_keyEPKhPNS_25grasshopper_fast_scheduleE");
    void WrappedGrasshopperFastSetKey (const uint8_t* key, grasshopper_fast_schedule* schedule)
        asm ("__wrap__ZN9Varnholde24grasshopper_fast_set_keyEPKhPNS_25grasshopper_fast_scheduleE");
    void RealPbkdf2Stribog (const uint8_t* password, int32_t passwordLength, const uint8_t* salt, int32_t saltLength, int32_t iterations, uint8_t* out, int32_t outLength)
        asm ("__real__ZN9Varnholde14pbkdf2_stribogEPKhiS1_iiPhi");
    void WrappedPbkdf2Stribog (const uint8_t* password, int32_t passwordLength, const uint8_t* salt, int32_t saltLength, int32_t iterations, uint8_t* out, int32_t outLength)
        asm ("__wrap__ZN9Varnholde14pbkdf2_stribogEPKhiS1_iiPhi");
    EncryptionAlgorithmList RealGetAvailableAlgorithms ()
        asm ("__real__ZN9Varnholde19EncryptionAlgorithm22GetAvailableAlgorithmsB5cxx11Ev");
    EncryptionAlgorithmList WrappedGetAvailableAlgorithms ()
        asm ("__wrap__ZN9Varnholde19EncryptionAlgorithm22GetAvailableAlgorithmsB5cxx11Ev");

    // The table of a fixed key, whatever the key.
    void WrappedGostSetKey (const uint8_t* key, gost_key_schedule* schedule)
    {
        // The real schedule is built first, so the key words still depend on the key and only the
        // table is overwritten below.
        RealGostSetKey (key, schedule);
        if (Faults.KeyIndependentGostTable)
        {
            const uint8_t fixedKey[32] = {};
            gost_key_schedule fixed;
            // The fixed table comes from a separate schedule and only its sbox is copied, so the
            // caller's key words stay untouched.
            RealGostSetKey (fixedKey, &fixed);
            std::memcpy (schedule->sbox, fixed.sbox, sizeof (fixed.sbox));
        }
    }

    // Every unit with the cipher's own key words.
    void WrappedGostXorKey (const gost_key_schedule* source, gost_key_schedule* destination, const uint8_t* data, uint32_t count)
    {
        // Copying the key words ignores data and count, so every unit encrypts with the same
        // words. The case table expects this to fail TestXts only.
        if (Faults.NoPerUnitGostKeyWords)
            std::memcpy (destination->key, source->key, sizeof (source->key));
        else
            RealGostXorKey (source, destination, data, count);
    }

    void WrappedGrasshopperFastSetKey (const uint8_t* key, grasshopper_fast_schedule* schedule)
    {
        RealGrasshopperFastSetKey (key, schedule);
        // The index 9 and the low bit are arbitrary; any change to a round key makes the cipher
        // output differ from the reference values that TestXts checks.
        if (Faults.WrongGrasshopperRoundKey)
            schedule->encrypt_keys[9][0] ^= 1;
    }

    void WrappedPbkdf2Stribog (const uint8_t* password, int32_t passwordLength, const uint8_t* salt, int32_t saltLength, int32_t iterations, uint8_t* out, int32_t outLength)
    {
        // For example, a request for 1000 iterations runs 1001 when the switch is on, so the
        // derived key no longer matches and TestPkcs5 reports it.
        RealPbkdf2Stribog (password, passwordLength, salt, saltLength, iterations + (Faults.WrongStribogIterationCount ? 1 : 0), out, outLength);
    }

    EncryptionAlgorithmList WrappedGetAvailableAlgorithms ()
    {
        EncryptionAlgorithmList algorithms = RealGetAvailableAlgorithms();
        if (Faults.GrasshopperMissing)
            algorithms.remove_if ([] (const SharedPtr<EncryptionAlgorithm>& algorithm) { return typeid (*algorithm) == typeid (GRASSHOPPER); });
        return algorithms;
    }

    namespace
    {
        // Each test runs without the thread pool and with it.
        class EncryptionSelfTestFaultTest : public ::testing::TestWithParam<bool>
        {
        protected:
            void SetUp () override
            {
                // Clearing the switches before the pool starts keeps a fault left by another test
                // from reaching the pool's first work.
                Faults = AlgorithmFaults();
                if (GetParam())
                    EncryptionThreadPool::Start();
            }

            void TearDown () override
            {
                // Stop is called whatever the parameter was, and the switches are cleared again so
                // no fault outlives the test.
                EncryptionThreadPool::Stop();
                Faults = AlgorithmFaults();
            }
        };

        // One entry per fault: Fault labels the trace, Switch is the pointer to the flag to set,
        // FailingTest is the narrowest self-test expected to catch it, and FailingCheck is the
        // function named as the source of the TestFailed.
        struct FaultCase
        {
            const char* Fault;
            bool AlgorithmFaults::* Switch;
            std::function<void()> FailingTest;
            const char* FailingCheck;
        };
    }

    TEST_P (EncryptionSelfTestFaultTest, IntactAlgorithmsPass)
    {
        cpu_set_t processors;
        // The pool is expected to run only when the process may use more than one processor. If
        // the affinity query fails, or it reports a single processor, the check is skipped.
        if (GetParam() && sched_getaffinity (0, sizeof (processors), &processors) == 0 && CPU_COUNT (&processors) > 1)
        {
            EXPECT_TRUE (EncryptionThreadPool::IsRunning());
        }
        // With every switch off, each check must pass; any throw fails the test.
        EncryptionSelfTest::TestAll();
    }

    TEST_P (EncryptionSelfTestFaultTest, EachBrokenAlgorithmFailsItsCheck)
    {
        const FaultCase cases[] = {
            { "GOST 28147-89 table independent of the key", &AlgorithmFaults::KeyIndependentGostTable,
              EncryptionSelfTest::TestCiphers, "Varnholde::TestCipher" },
            { "GOST XTS without per-unit key words", &AlgorithmFaults::NoPerUnitGostKeyWords,
              EncryptionSelfTest::TestXts, "Varnholde::EncryptionSelfTest::TestXts" },
            { "Grasshopper with a wrong round key", &AlgorithmFaults::WrongGrasshopperRoundKey,
              EncryptionSelfTest::TestXts, "Varnholde::EncryptionSelfTest::TestXts" },
            { "Grasshopper missing from the algorithms", &AlgorithmFaults::GrasshopperMissing,
              EncryptionSelfTest::TestXts, "Varnholde::EncryptionSelfTest::TestXts" },
            { "PBKDF2-HMAC-GOST R 34.11-2012 with a wrong iteration count", &AlgorithmFaults::WrongStribogIterationCount,
              EncryptionSelfTest::TestPkcs5, "Varnholde::EncryptionSelfTest::TestPkcs5" },
        };

        for (const FaultCase& c : cases)
        {
            SCOPED_TRACE (c.Fault);
            // Switches are reset for each case and exactly one is set through the member pointer,
            // so each fault is tested on its own.
            Faults = AlgorithmFaults();
            Faults.*c.Switch = true;

            // Both the narrow test and TestAll must fail at the same check, so TestAll must not
            // stop earlier in some other check.
            EXPECT_THROW_AT (c.FailingTest(), TestFailed, c.FailingCheck);
            EXPECT_THROW_AT (EncryptionSelfTest::TestAll(), TestFailed, c.FailingCheck);
        }

        // The per-unit key words are an XTS matter: the cipher itself passes.
        Faults = AlgorithmFaults();
        // This one fault alone, checked against the cipher test, shows that it affects only XTS
        // and not the GOST cipher itself.
        Faults.NoPerUnitGostKeyWords = true;
        EncryptionSelfTest::TestCiphers();
    }

    // Bool yields false then true; false runs without the thread pool.
    INSTANTIATE_TEST_SUITE_P (WithoutAndWithThreadPool, EncryptionSelfTestFaultTest, ::testing::Bool());
}
