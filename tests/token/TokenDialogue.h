#ifndef VARNHOLDE_TESTS_TOKEN_TOKENDIALOGUE_H
#define VARNHOLDE_TESTS_TOKEN_TOKENDIALOGUE_H

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "token/SecurityToken.h"

namespace Varnholde
{
    // The user's side of the token code in the tests: PIN and warning
    // callbacks that answer as a test scripts and record how they were
    // called. SecurityToken keeps its callbacks after a test has ended, so
    // they work on this process-wide record, not on a fixture.
    class TokenDialogue
    {
    public:
        struct PinRequest
        {
            std::string Prompt;         // the text the string held on entry
            std::string Pin;            // the answer given
            const void* PinData;        // where the answer lay in the caller's string
            size_t ErasuresBefore;      // EraseWatch::Count() when the answer was given
        };

        struct Warning
        {
            std::string Type;           // typeid name
            CK_RV ErrorCode;            // of a Pkcs11Exception
            std::string Message;
            std::wstring Subject;
        };

        // Forgets everything; the PIN callback then answers from Pins and
        // cancels (UserAbort) when they run out.
        static void Reset ();

        // The prompt texts of the PIN requests so far, in order.
        static std::vector<std::string> Prompts ();
        // Every PIN answered lay, whole, in a block that was erased before the
        // next PIN was asked for (needs EraseWatch running).
        static ::testing::AssertionResult EveryPinErased ();

        static std::unique_ptr<GetPinFunctor> NewPinCallback (const std::string& name = "pin callback");
        static std::unique_ptr<SendExceptionFunctor> NewWarningCallback (const std::string& name = "warning callback");

        static std::deque<std::string> Pins;
        // Replaces the answer from Pins when set; may throw to cancel.
        static std::function<void (std::string& pin)> Answer;
        static std::vector<PinRequest> PinRequests;
        static std::vector<Warning> Warnings;
        // "deleted <name>" when a callback is destroyed, in order.
        static std::function<void (const std::string& event)> OnEvent;

    private:
        TokenDialogue () = delete;
    };
}

#endif
