#ifndef VARNHOLDE_TESTS_CORE_SERVICE_SCRIPTEDSERVICE_H
#define VARNHOLDE_TESTS_CORE_SERVICE_SCRIPTEDSERVICE_H

#include <functional>
#include <memory>
#include <vector>

#include "core/service/CoreService.h"
#include "platform/Mutex.h"
#include "platform/SharedPtr.h"
#include "platform/Thread.h"

namespace Varnholde
{
    // A stand-in for the core-service process on a thread of the test: the
    // sending side of this process is connected to it, and each request it
    // reads is kept and answered by the test's function, which writes one
    // response or exception to the stream it gets. Ends when the object goes,
    // or when it cannot read a request, which the sender then finds as the
    // end of a service process.
    class ScriptedService
    {
    public:
        typedef std::function<void (const CoreServiceRequest& request, SharedPtr<Stream> reply)> Answer;

        explicit ScriptedService (const Answer& answer);
        ScriptedService (const ScriptedService&) = delete;
        ScriptedService& operator= (const ScriptedService&) = delete;
        ~ScriptedService ();

        // Copies of the requests read so far, oldest first.
        std::vector<SharedPtr<CoreServiceRequest> > GetRequests () const;

        // The sending side's memory of a successful elevation.
        static void ForgetElevation ();
        static bool IsElevationKnown ();

    private:
        void Serve ();

        Answer AnswerRequest;
        int RequestEnds[2];
        int ResponseEnds[2];
        mutable Mutex RequestsMutex;
        std::vector<SharedPtr<CoreServiceRequest> > ReadRequests;
        Thread ServingThread;
    };
}

#endif
