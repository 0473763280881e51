/*
 * Supplies the scripted PIN and warning callbacks that the token code calls during tests,
 * recording each call in static members shared by the whole process. The PIN callback records a
 * request holding the prompt text, then answers through Answer if set, or else from the Pins
 * queue. It then stores the answer, the address of the string that held it and the current
 * EraseWatch count. EveryPinErased uses those counts as windows to check that each PIN was erased
 * before the next one was asked for. Reset clears all of this state between tests.
 */
#include "tests/token/TokenDialogue.h"

#include <typeinfo>

#include "platform/PlatformExceptions.h"
#include "tests/token/EraseWatch.h"

namespace Varnholde
{
    std::deque<std::string> TokenDialogue::Pins;
    std::function<void (std::string& pin)> TokenDialogue::Answer;
    std::vector<TokenDialogue::PinRequest> TokenDialogue::PinRequests;
    std::vector<TokenDialogue::Warning> TokenDialogue::Warnings;
    std::function<void (const std::string& event)> TokenDialogue::OnEvent;

    namespace
    {
        // Events are ignored while no OnEvent handler is set.
        void Notify (const std::string& event)
        {
            if (TokenDialogue::OnEvent)
                TokenDialogue::OnEvent (event);
        }

        class ScriptedPinCallback : public GetPinFunctor
        {
        public:
            explicit ScriptedPinCallback (const std::string& name) : Name (name) { }
            // Reports its own deletion so a test can see when SecurityToken releases the callback.
            ~ScriptedPinCallback () override { Notify ("deleted " + Name); }

            void operator() (std::string& pin) override
            {
                // Recorded before answering, so a request that is cancelled, whether by Answer
                // throwing or by Pins running out, still appears in the log with an empty Pin and
                // a null PinData.
                TokenDialogue::PinRequests.push_back (TokenDialogue::PinRequest { pin, std::string(), nullptr, 0 });

                if (TokenDialogue::Answer)
                {
                    TokenDialogue::Answer (pin);
                }
                else
                {
                    if (TokenDialogue::Pins.empty())
                        throw UserAbort (SRC_POS);

                    pin = TokenDialogue::Pins.front();
                    TokenDialogue::Pins.pop_front();
                }

                TokenDialogue::PinRequest& request = TokenDialogue::PinRequests.back();
                request.Pin = pin;
                // The address of the string's own buffer, where the code under test must later
                // erase the answer.
                request.PinData = pin.data();
                // Erasures counted up to here come before the answer, so they cannot count as
                // erasing it.
                request.ErasuresBefore = EraseWatch::Count();
            }

        private:
            std::string Name;
        };

        class RecordingWarningCallback : public SendExceptionFunctor
        {
        public:
            explicit RecordingWarningCallback (const std::string& name) : Name (name) { }
            ~RecordingWarningCallback () override { Notify ("deleted " + Name); }

            void operator() (const Exception& e) override
            {
                // Exceptions other than Pkcs11Exception are recorded with CKR_OK as their code.
                const Pkcs11Exception* pkcs11 = dynamic_cast<const Pkcs11Exception*> (&e);
                TokenDialogue::Warnings.push_back (TokenDialogue::Warning {
                    typeid (e).name(), pkcs11 ? pkcs11->GetErrorCode() : CKR_OK, e.what(), e.GetSubject() });
            }

        private:
            std::string Name;
        };
    }

    void TokenDialogue::Reset ()
    {
        Pins.clear();
        Answer = nullptr;
        PinRequests.clear();
        Warnings.clear();
        OnEvent = nullptr;
    }

    std::vector<std::string> TokenDialogue::Prompts ()
    {
        std::vector<std::string> prompts;
        for (const PinRequest& request : PinRequests)
            prompts.push_back (request.Prompt);
        return prompts;
    }

    ::testing::AssertionResult TokenDialogue::EveryPinErased ()
    {
        for (size_t i = 0; i < PinRequests.size(); ++i)
        {
            // The window runs from this request's count to the next request's count. The last
            // request's window stays open, so any later erasure counts.
            size_t nextRequest = i + 1 < PinRequests.size() ? PinRequests[i + 1].ErasuresBefore : SIZE_MAX;
            if (!EraseWatch::Erased (PinRequests[i].PinData, PinRequests[i].Pin, PinRequests[i].ErasuresBefore, nextRequest))
                return ::testing::AssertionFailure() << "PIN " << i << " of " << PinRequests.size() << " was not erased where it lay";
        }
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<GetPinFunctor> TokenDialogue::NewPinCallback (const std::string& name)
    {
        return std::unique_ptr<GetPinFunctor> (new ScriptedPinCallback (name));
    }

    std::unique_ptr<SendExceptionFunctor> TokenDialogue::NewWarningCallback (const std::string& name)
    {
        return std::unique_ptr<SendExceptionFunctor> (new RecordingWarningCallback (name));
    }
}
