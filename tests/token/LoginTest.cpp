/*
 * These tests log in to a token through SecurityToken against the test module. Each case adds
 * tokens to the module state, loads the module and queues the PINs the dialogue will hand out. It
 * then checks the module's recorded calls, the prompts and warnings the dialogue received, and
 * that every PIN was erased.
 */
#include <gmock/gmock.h>

#include "platform/PlatformExceptions.h"
#include "tests/token/TestModuleFixture.h"
#include "tests/token/TokenExpectations.h"

namespace Varnholde
{
    using ::testing::ElementsAre;
    using ::testing::IsEmpty;

    namespace
    {
        // Returns the PIN passed to each recorded C_Login, in call order.
        std::vector<std::string> LoginPins (const TestModuleState& module)
        {
            std::vector<std::string> pins;
            for (const TestModuleCall& call : module.CallsTo ("C_Login"))
                pins.push_back (call.Pin);
            return pins;
        }
    }

    class LoginTest : public TestModuleTest
    {
    };

    TEST_F (LoginTest, WrongPinIsAskedForAgain)
    {
        Module->AddToken (3, "Office token").Pin = "right PIN";
        Load();
        // The first PIN gets CKR_PIN_INCORRECT, which produces one warning with an empty message
        // and a second prompt under the same label.
        TokenDialogue::Pins = { "wrong PIN", "right PIN" };

        SecurityToken::EnsureUserLoggedIn (3);

        EXPECT_THAT (TokenDialogue::Prompts(), ElementsAre ("Office token", "Office token"));
        EXPECT_THAT (LoginPins (*Module), ElementsAre ("wrong PIN", "right PIN"));

        ASSERT_EQ (1u, TokenDialogue::Warnings.size());
        EXPECT_EQ (typeid (Pkcs11Exception).name(), TokenDialogue::Warnings[0].Type);
        EXPECT_EQ (CKR_PIN_INCORRECT, TokenDialogue::Warnings[0].ErrorCode);
        EXPECT_EQ ("", TokenDialogue::Warnings[0].Message);

        // The PIN goes without a terminating NUL.
        for (const TestModuleCall& call : Module->CallsTo ("C_Login"))
            EXPECT_EQ (call.Pin.size(), call.Length);

        EXPECT_TRUE (TokenDialogue::EveryPinErased());
    }

    TEST_F (LoginTest, StaysLoggedInWhileTheSessionIs)
    {
        Module->AddToken (3, "Token");
        Load();
        TokenDialogue::Pins = { "1234" };

        SecurityToken::EnsureUserLoggedIn (3);
        // Only the second check's calls remain: it finds the session logged in, so it neither
        // prompts nor calls C_Login.
        Module->Calls.clear();
        SecurityToken::EnsureUserLoggedIn (3);

        EXPECT_EQ (1u, TokenDialogue::PinRequests.size());
        EXPECT_THAT (Module->CallNames(), ElementsAre ("C_GetSessionInfo", "C_GetTokenInfo"));

        // Logged out behind our back (another application, a timeout): the
        // session's state says so and the PIN is asked for again.
        Module->FindToken (3)->UserLoggedIn = false;
        TokenDialogue::Pins = { "1234" };
        SecurityToken::EnsureUserLoggedIn (3);
        EXPECT_EQ (2u, TokenDialogue::PinRequests.size());
    }

    TEST_F (LoginTest, SessionClosedByTheTokenIsReplaced)
    {
        Module->AddToken (3, "Token");
        Load();
        TokenDialogue::Pins = { "1234", "1234" };
        SecurityToken::EnsureUserLoggedIn (3);

        Module->DropSessions (3);
        Module->Calls.clear();
        SecurityToken::EnsureUserLoggedIn (3);

        // The session query fails, so that session is closed and a new one is opened and logged in
        // with a second PIN; the module ends with a single session.
        EXPECT_THAT (Module->CallNames(), ElementsAre ("C_GetSessionInfo", "C_CloseSession", "C_GetTokenInfo", "C_OpenSession",
            "C_GetTokenInfo", "C_Login"));
        EXPECT_EQ (2u, TokenDialogue::PinRequests.size());
        EXPECT_EQ (1u, Module->Sessions.size());
    }

    TEST_F (LoginTest, TokenWithoutLogin)
    {
        // Without CKF_LOGIN_REQUIRED a session is opened, but no PIN is asked for and C_Login is
        // never called.
        Module->AddToken (3, "Open token").Flags = CKF_TOKEN_INITIALIZED;
        Load();

        SecurityToken::EnsureUserLoggedIn (3);

        EXPECT_THAT (TokenDialogue::PinRequests, IsEmpty());
        EXPECT_THAT (Module->CallNames(), ElementsAre ("C_GetTokenInfo", "C_OpenSession", "C_GetTokenInfo"));
    }

    TEST_F (LoginTest, ProtectedAuthenticationPath)
    {
        TestModuleToken& token = Module->AddToken (3, "Reader");
        // With a protected authentication path, C_Login gets a null PIN of length zero and the
        // dialogue is never asked.
        token.Flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
        Load();

        SecurityToken::EnsureUserLoggedIn (3);
        EXPECT_THAT (TokenDialogue::PinRequests, IsEmpty());
        ASSERT_EQ (1u, Module->CallsTo ("C_Login").size());
        EXPECT_TRUE (Module->CallsTo ("C_Login")[0].NullBuffer);
        EXPECT_EQ (0u, Module->CallsTo ("C_Login")[0].Length);

        // A wrong PIN on the reader is not asked for again.
        SecurityToken::CloseAllSessions();
        Module->FindToken (3)->LoginAnswers = { CKR_PIN_INCORRECT, CKR_OK };
        EXPECT_PKCS11_ERROR (SecurityToken::EnsureUserLoggedIn (3), CKR_PIN_INCORRECT);
        EXPECT_THAT (TokenDialogue::Warnings, IsEmpty());
        // That makes two logins, the first part's and the single failed one here; the queued
        // CKR_OK is never reached.
        EXPECT_EQ (2u, Module->CallsTo ("C_Login").size());
    }

    TEST_F (LoginTest, EmptyLabelNamesTheSlot)
    {
        Module->AddToken (3, "");
        // 4000000000 does not fit a signed 32-bit value, yet the prompt shows it unsigned. A label
        // of only spaces is named by its slot, just like an empty one.
        Module->AddToken (4000000000u, "   ");
        Load();
        TokenDialogue::Pins = { "1234", "1234" };

        SecurityToken::EnsureUserLoggedIn (3);
        SecurityToken::EnsureUserLoggedIn (4000000000u);
        EXPECT_THAT (TokenDialogue::Prompts(), ElementsAre ("#3", "#4000000000"));
    }

    TEST_F (LoginTest, LoginOutcomes)
    {
        TestModuleToken& token = Module->AddToken (3, "Token");
        Load();

        // Already logged in counts as logged in.
        token.LoginAnswers = { CKR_USER_ALREADY_LOGGED_IN };
        TokenDialogue::Pins = { "1234" };
        // CKR_USER_ALREADY_LOGGED_IN from C_Login is taken as success and raises no warning.
        SecurityToken::EnsureUserLoggedIn (3);
        EXPECT_THAT (TokenDialogue::Warnings, IsEmpty());
        SecurityToken::CloseAllSessions();

        // Codes other than a wrong PIN end the attempt, after any number of wrong ones.
        token.LoginAnswers = { CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, CKR_PIN_LOCKED };
        TokenDialogue::Pins = { "a", "b", "c", "d" };
        // Three answers use three of the four PINs, leaving one queued, and the two wrong ones
        // give two warnings.
        EXPECT_PKCS11_ERROR (SecurityToken::EnsureUserLoggedIn (3), CKR_PIN_LOCKED);
        EXPECT_EQ (2u, TokenDialogue::Warnings.size());
        EXPECT_EQ (1u, TokenDialogue::Pins.size());
        EXPECT_TRUE (TokenDialogue::EveryPinErased());

        // A cancelled prompt passes through, and its answer is wiped too.
        const void* typedPin = nullptr;
        // The answer is written into the buffer the code passes in, and its address is kept so the
        // test can check that this very buffer was wiped.
        TokenDialogue::Answer = [&typedPin] (std::string& pin)
        {
            pin = "typed half";
            typedPin = pin.data();
            throw UserAbort (SRC_POS);
        };
        // Only erasures after this index are searched, so an earlier wipe at the same address
        // cannot satisfy the check.
        size_t erasuresBefore = EraseWatch::Count();
        EXPECT_THROW (SecurityToken::EnsureUserLoggedIn (3), UserAbort);
        EXPECT_TRUE (EraseWatch::Erased (typedPin, "typed half", erasuresBefore));
        // The count is still four: one from the first part plus three, because the abort comes
        // before any C_Login.
        EXPECT_EQ (4u, Module->CallsTo ("C_Login").size());
    }

    TEST_F (LoginTest, LoginWithAGivenPin)
    {
        Module->AddToken (3, "Token");
        Load();

        // The second Login finds the session already logged in and makes no further module call.
        SecurityToken::Login (3, "1234");
        SecurityToken::Login (3, "1234");
        EXPECT_THAT (Module->CallNames(), ElementsAre ("C_GetTokenInfo", "C_OpenSession", "C_Login"));

        SecurityToken::CloseAllSessions();
        EXPECT_PKCS11_ERROR (SecurityToken::Login (3, "4321"), CKR_PIN_INCORRECT);
    }
}
