/*
 * Stands in for the elevated service on a test thread, joined to CoreService's sending side by two
 * pipes. The constructor makes the pipes, puts the request write end and the response read end
 * into CoreService's static streams, and starts the thread. Serve reads each request from the
 * other ends, records it under the mutex, then lets the answer function write to the response
 * stream. The destructor ends the requests so the thread's read fails, then joins it.
 */
#include "tests/core/service/ScriptedService.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/FileStream.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        // The sending side's state, which a real service process never touches.
        struct SendingSide : CoreService
        {
            static SharedPtr<Stream>& Requests () { return RequestStream; }
            static SharedPtr<Stream>& Responses () { return ResponseStream; }
            // Each accessor returns a reference, so callers can reset or assign the static itself.
            static bool& ElevationKnown () { return ElevatedServiceStarted; }
        };
    }

    void ScriptedService::ForgetElevation ()
    {
        SendingSide::ElevationKnown() = false;
    }

    bool ScriptedService::IsElevationKnown ()
    {
        return SendingSide::ElevationKnown();
    }

    ScriptedService::ScriptedService (const Answer& answer) : AnswerRequest (answer)
    {
        if (pipe2 (RequestEnds, O_CLOEXEC) == -1 || pipe2 (ResponseEnds, O_CLOEXEC) == -1)
            throw SystemException (SRC_POS);

        SendingSide::Requests().Reset (new FileStream (RequestEnds[1]));
        SendingSide::Responses().Reset (new FileStream (ResponseEnds[0]));
        ServingThread.Start ([] (void* service) -> void* { static_cast<ScriptedService*> (service)->Serve(); return nullptr; }, this);
    }

    ScriptedService::~ScriptedService ()
    {
        // The end of the requests ends the thread, which closes its own ends.
        SendingSide::Requests().Reset();
        SendingSide::Responses().Reset();
        close (RequestEnds[1]);
        // Serve's read returns only once the request write end is closed, so the join must come
        // after that close.
        ServingThread.Join();
        close (ResponseEnds[0]);
    }

    std::vector<SharedPtr<CoreServiceRequest> > ScriptedService::GetRequests () const
    {
        ScopeLock lock (RequestsMutex);
        return ReadRequests;
    }

    void ScriptedService::Serve ()
    {
        SharedPtr<Stream> input (new FileStream (RequestEnds[0]));
        SharedPtr<Stream> output (new FileStream (ResponseEnds[1]));
        try
        {
            for (;;)
            {
                // Any exception, from reading or from the answer function, leaves the loop and
                // ends the service.
                SharedPtr<CoreServiceRequest> request = CoreService::ReadRequest (input);
                {
                    ScopeLock lock (RequestsMutex);
                    ReadRequests.push_back (request);
                }
                AnswerRequest (*request, output);
            }
        }
        catch (...)
        {
        }

        // Gone as a service process that ended: what the sender writes or
        // waits for then fails instead of blocking.
        close (RequestEnds[0]);
        close (ResponseEnds[1]);
    }
}
