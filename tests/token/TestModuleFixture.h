#ifndef VARNHOLDE_TESTS_TOKEN_TESTMODULEFIXTURE_H
#define VARNHOLDE_TESTS_TOKEN_TESTMODULEFIXTURE_H

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "platform/ProcessStartup.h"
#include "tests/token/EraseWatch.h"
#include "tests/token/LoaderWatch.h"
#include "tests/token/TokenDialogue.h"
#include "tests/token/module/TestModuleState.h"
#include "token/SecurityToken.h"

namespace Varnholde
{
    // Each test gets a fresh test module: the fixture holds the module open
    // itself, so its state (tokens, scripted answers, recorded calls) lives
    // through the loads and unloads of the code under test, and goes when the
    // test ends. The library is closed after every test.
    class TestModuleTest : public ::testing::Test
    {
    protected:
        static constexpr const char* ModulePath = VARNHOLDE_TEST_PKCS11_MODULE;

        void SetUp () override
        {
            InitializeProcess();

            ControlHandle = dlopen (ModulePath, RTLD_NOW);
            ASSERT_NE (nullptr, ControlHandle) << dlerror();

            auto stateOf = reinterpret_cast<TestModuleState* (*) ()> (dlsym (ControlHandle, "VarnholdeTestModuleState"));
            ASSERT_NE (nullptr, stateOf);
            Module = stateOf();
            *Module = TestModuleState();

            TokenDialogue::Reset();
            LoaderWatch::Attach (Module);
            EraseWatch::Start();
        }

        void TearDown () override
        {
            SecurityToken::CloseLibrary();
            EraseWatch::Stop();
            LoaderWatch::Detach();
            TokenDialogue::Reset();

            if (ControlHandle)
                dlclose (ControlHandle);
        }

        // Loads the module with the scripted callbacks; the calls of the load
        // itself are forgotten.
        void Load ()
        {
            SecurityToken::InitLibrary (ModulePath, TokenDialogue::NewPinCallback(), TokenDialogue::NewWarningCallback());
            Module->Calls.clear();
        }

        TestModuleState* Module = nullptr;
        void* ControlHandle = nullptr;
    };
}

#endif
