/*
 * These tests cover loading and unloading the PKCS#11 module through SecurityToken. The loader
 * wrappers put dlopen and dlclose into the module's call list next to its own calls, and the
 * dialogue's callbacks can report their deletion as events. Each test can therefore check the full
 * order of load, initialise, finalise and unload. They also check who owns the PIN and warning
 * callbacks afterwards, and that a failed or missing load leaves the library uninitialised.
 */
#include <cstdint>

#include <gmock/gmock.h>

#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/token/TestModuleFixture.h"
#include "tests/token/TokenExpectations.h"

namespace Varnholde
{
    using ::testing::ElementsAre;

    namespace
    {
        // The handles of the loader calls recorded so far, "dlopen" or "dlclose".
        std::vector<std::uintptr_t> LoaderHandles (const TestModuleState& module, const std::string& function)
        {
            std::vector<std::uintptr_t> handles;
            for (const TestModuleCall& call : module.CallsTo (function))
                handles.push_back (call.Object);
            return handles;
        }
    }

    class ModuleLoadingTest : public TestModuleTest
    {
    };

    TEST_F (ModuleLoadingTest, LoadsInitialisesFinalisesAndUnloads)
    {
        std::unique_ptr<GetPinFunctor> pinCallback = TokenDialogue::NewPinCallback();
        std::unique_ptr<SendExceptionFunctor> warningCallback = TokenDialogue::NewWarningCallback();

        // On success InitLibrary takes both callbacks, so the caller's pointers are left empty.
        SecurityToken::InitLibrary (ModulePath, std::move (pinCallback), std::move (warningCallback));
        EXPECT_TRUE (SecurityToken::IsInitialized());
        EXPECT_EQ (nullptr, pinCallback.get());
        EXPECT_EQ (nullptr, warningCallback.get());

        SecurityToken::CloseLibrary();
        EXPECT_FALSE (SecurityToken::IsInitialized());

        EXPECT_THAT (Module->CallNames(), ElementsAre ("dlopen", "C_GetFunctionList", "C_Initialize", "C_Finalize", "dlclose"));
        // The handle that was closed is the same one that was opened.
        EXPECT_EQ (LoaderHandles (*Module, "dlopen"), LoaderHandles (*Module, "dlclose"));

        // C_Initialize gets no locking callbacks: the process calls it from one thread.
        EXPECT_FALSE (Module->Initialized);

        // Closing again, or closing sessions while unloaded, does nothing.
        Module->Calls.clear();
        SecurityToken::CloseLibrary();
        SecurityToken::CloseAllSessions();
        EXPECT_TRUE (Module->Calls.empty());
    }

    TEST_F (ModuleLoadingTest, SecondLoadFinalisesTheFirstAndReplacesTheCallbacks)
    {
        // Dialogue events go into the module's call list, so the deletion of a callback shows its
        // place among the module calls.
        TokenDialogue::OnEvent = [this] (const std::string& event)
        {
            Module->Calls.push_back (TestModuleCall());
            Module->Calls.back().Function = event;
        };

        SecurityToken::InitLibrary (ModulePath, TokenDialogue::NewPinCallback ("first PIN callback"),
            TokenDialogue::NewWarningCallback ("first warning callback"));
        Module->AddToken (3, "Token");
        // With CKF_LOGIN_REQUIRED cleared, a session opens without a PIN, which leaves an open
        // session for the second load to close.
        Module->Tokens[0].Flags &= ~CK_FLAGS (CKF_LOGIN_REQUIRED);
        SecurityToken::EnsureUserLoggedIn (3);
        Module->Calls.clear();

        SecurityToken::InitLibrary (ModulePath, TokenDialogue::NewPinCallback ("second PIN callback"),
            TokenDialogue::NewWarningCallback ("second warning callback"));

        // The open session is closed and the old module finalised and unloaded before the new one
        // is loaded and initialised. The first callbacks are deleted only after that.
        EXPECT_THAT (Module->CallNames(), ElementsAre ("C_CloseSession", "C_Finalize", "dlclose",
            "dlopen", "C_GetFunctionList", "C_Initialize", "deleted first PIN callback", "deleted first warning callback"));
    }

    TEST_F (ModuleLoadingTest, FailedLoadsCloseTheModuleAndKeepTheCallbacksWithTheCaller)
    {
        struct Case
        {
            const char* Name;
            const char* Path;
            std::function<void (TestModuleState&)> Script;
            std::function<void (const std::function<void ()>&)> ExpectFailure;
        };

        // This is the expectation for the cases where no usable function list is obtained.
        auto libraryNotInitialized = [] (const std::function<void ()>& load) { EXPECT_TOKEN_EXCEPTION (load(), SecurityTokenLibraryNotInitialized); };

        const Case cases[] = {
            { "no C_GetFunctionList", VARNHOLDE_NOT_PKCS11_MODULE, [] (TestModuleState&) { }, libraryNotInitialized },
            { "C_GetFunctionList fails", ModulePath, [] (TestModuleState& m) { m.GetFunctionListAnswer = CKR_HOST_MEMORY; },
              [] (const std::function<void ()>& load) { EXPECT_PKCS11_ERROR (load(), CKR_HOST_MEMORY); } },
            { "no function list", ModulePath, [] (TestModuleState& m) { m.NoFunctionList = true; }, libraryNotInitialized },
            { "C_Initialize fails", ModulePath, [] (TestModuleState& m) { m.InitializeAnswer = CKR_CANT_LOCK; },
              [] (const std::function<void ()>& load) { EXPECT_PKCS11_ERROR (load(), CKR_CANT_LOCK); } },
        };

        // Callbacks from an earlier successful load stay in place.
        SecurityToken::InitLibrary (ModulePath, TokenDialogue::NewPinCallback ("loaded PIN callback"), TokenDialogue::NewWarningCallback());
        std::vector<std::string> events;
        TokenDialogue::OnEvent = [&events] (const std::string& event) { events.push_back (event); };

        for (const Case& c : cases)
        {
            SCOPED_TRACE (c.Name);
            // The script runs before the calls are cleared and changes what the next load reads
            // from the state.
            c.Script (*Module);
            Module->Calls.clear();
            events.clear();

            std::unique_ptr<GetPinFunctor> pinCallback = TokenDialogue::NewPinCallback ("refused PIN callback");
            std::unique_ptr<SendExceptionFunctor> warningCallback = TokenDialogue::NewWarningCallback ("refused warning callback");
            // The raw addresses are kept so the checks below can show that the very same objects
            // stayed with the caller.
            GetPinFunctor* pinCallbackObject = pinCallback.get();
            SendExceptionFunctor* warningCallbackObject = warningCallback.get();

            // The moves happen inside the lambda. A failure must still leave both callbacks in the
            // caller's pointers and delete neither, which means no events.
            c.ExpectFailure ([&] () { SecurityToken::InitLibrary (c.Path, std::move (pinCallback), std::move (warningCallback)); });

            EXPECT_FALSE (SecurityToken::IsInitialized());
            EXPECT_EQ (pinCallbackObject, pinCallback.get());
            EXPECT_EQ (warningCallbackObject, warningCallback.get());
            // events.front() is only evaluated when the expectation fails, so an empty list is
            // never read.
            EXPECT_TRUE (events.empty()) << "a callback was deleted: " << events.front();

            // The loaded module was finalised and unloaded first, then the one
            // that failed was unloaded again.
            std::vector<std::uintptr_t> opened = LoaderHandles (*Module, "dlopen");
            ASSERT_EQ (1u, opened.size());
            EXPECT_NE (0u, opened[0]);
            // Two closes are expected, the first on ControlHandle and the second on the handle
            // just opened.
            EXPECT_THAT (LoaderHandles (*Module, "dlclose"), ElementsAre (reinterpret_cast<std::uintptr_t> (ControlHandle), opened[0]));

            *Module = TestModuleState();
            SecurityToken::InitLibrary (ModulePath, TokenDialogue::NewPinCallback ("loaded PIN callback"), TokenDialogue::NewWarningCallback());
        }
    }

    TEST_F (ModuleLoadingTest, MissingModuleFile)
    {
        EXPECT_THROW_AT (SecurityToken::InitLibrary ("/nonexistent/libpkcs11.so", TokenDialogue::NewPinCallback(), TokenDialogue::NewWarningCallback()),
            SystemException, "Varnholde::SecurityToken::InitLibrary");
        EXPECT_FALSE (SecurityToken::IsInitialized());

        // The load is repeated to inspect the exception itself: its subject is left empty rather
        // than holding the path.
        try
        {
            SecurityToken::InitLibrary ("/nonexistent/libpkcs11.so", TokenDialogue::NewPinCallback(), TokenDialogue::NewWarningCallback());
        }
        catch (const SystemException& e)
        {
            EXPECT_EQ (L"", e.GetSubject());
        }

        // dlopen failed, so no handle exists and nothing is closed.
        EXPECT_TRUE (LoaderHandles (*Module, "dlclose").empty());
    }

    TEST_F (ModuleLoadingTest, CallbacksAreRequired)
    {
        EXPECT_THROW_AT (SecurityToken::InitLibrary (ModulePath, nullptr, TokenDialogue::NewWarningCallback()),
            ParameterIncorrect, "Varnholde::SecurityToken::InitLibrary");
        EXPECT_THROW_AT (SecurityToken::InitLibrary (ModulePath, TokenDialogue::NewPinCallback(), nullptr),
            ParameterIncorrect, "Varnholde::SecurityToken::InitLibrary");
        // Missing callbacks are rejected before the module is opened.
        EXPECT_TRUE (Module->Calls.empty());
    }

    TEST_F (ModuleLoadingTest, NothingWorksUnloaded)
    {
        // Every entry point, including building a keyfile from a path, raises
        // SecurityTokenLibraryNotInitialized when unloaded; CloseAllSessions alone returns
        // quietly.
        SecurityTokenKeyfile keyfile;
        std::vector<byte> data;

        EXPECT_TOKEN_EXCEPTION (SecurityToken::FinalizeLibrary(), SecurityTokenLibraryNotInitialized);
        EXPECT_TOKEN_EXCEPTION (SecurityToken::GetSlotsWithToken(), SecurityTokenLibraryNotInitialized);
        EXPECT_TOKEN_EXCEPTION (SecurityToken::GetTokenInfo (1), SecurityTokenLibraryNotInitialized);
        EXPECT_TOKEN_EXCEPTION (SecurityToken::OpenSession (1), SecurityTokenLibraryNotInitialized);
        EXPECT_TOKEN_EXCEPTION (SecurityToken::Login (1, "1234"), SecurityTokenLibraryNotInitialized);
        EXPECT_TOKEN_EXCEPTION (SecurityToken::ListTokens(), SecurityTokenLibraryNotInitialized);
        EXPECT_TOKEN_EXCEPTION (SecurityToken::EnsureUserLoggedIn (1), SecurityTokenLibraryNotInitialized);
        EXPECT_TOKEN_EXCEPTION (SecurityToken::ListKeyfiles(), SecurityTokenLibraryNotInitialized);
        EXPECT_TOKEN_EXCEPTION (SecurityToken::CreateKeyfile (1, data, "name"), SecurityTokenLibraryNotInitialized);
        EXPECT_TOKEN_EXCEPTION (SecurityToken::ReadKeyfileData (keyfile, data), SecurityTokenLibraryNotInitialized);
        EXPECT_TOKEN_EXCEPTION (SecurityToken::DeleteKeyfile (keyfile), SecurityTokenLibraryNotInitialized);
        EXPECT_TOKEN_EXCEPTION (SecurityTokenKeyfile (L"token://slot/1/file/name"), SecurityTokenLibraryNotInitialized);

        SecurityToken::CloseAllSessions();
        EXPECT_FALSE (SecurityToken::IsInitialized());
        EXPECT_TRUE (Module->Calls.empty());
    }
}
