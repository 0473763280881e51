#ifndef VARNHOLDE_CORE_SERVICE_CORESERVICE_H
#define VARNHOLDE_CORE_SERVICE_CORESERVICE_H

#include <memory>
#include <string>
#include <typeinfo>

#include "core/service/CoreServiceRequest.h"
#include "platform/Functor.h"
#include "platform/Pipe.h"
#include "platform/PlatformBase.h"
#include "platform/SharedPtr.h"
#include "platform/Stream.h"

namespace Varnholde
{
    // The privileged core operations run outside the user's process. The
    // user's process forks the service process once (Start); the two talk over
    // two pipes, one serialised request and one serialised answer (a response
    // or the exception the operation threw) at a time. A request that needs
    // administrator rights while the user is not root is relayed by the
    // service process to a copy of the program that sudo started with
    // "--core-service" (StartElevated, ProcessElevatedRequests).
    //
    // The elevated copy is root acting on bytes from an unprivileged
    // process: it starts from an environment of its own (ProgramEnvironment),
    // reads each request with a size limit and checks it against the user
    // who invoked sudo before it runs (ElevatedRequestPolicy).
    //
    // Every member is static and each process has its own copy; requests are
    // sent from one thread at a time.
    class CoreService
    {
    public:
        // In the user's process, before any other thread exists.
        static void Start ();
        // Asks the service process to end; does not wait for it.
        static void Stop ();
        // The request loop over an input and an output descriptor; -1 stands
        // for the service pipes. Returns after an exit request; throws when
        // reading a request fails.
        static void ProcessRequests (int inputFD = -1, int outputFD = -1);
        // The "--core-service" entry: returns at once in the process sudo
        // started; its forked child serves and never returns. Past the
        // bound of services per user (ElevatedServiceBound) nothing is
        // forked: the refusal goes to standard error, where sudo's caller
        // reads it, and ElevationRefused is thrown.
        static void ProcessElevatedRequests ();

        // One request as a service process reads it: at most MaxRequestSize
        // bytes, and a CoreServiceRequest or std::runtime_error.
        static SharedPtr<CoreServiceRequest> ReadRequest (SharedPtr<Stream> input);
        static constexpr uint64 MaxRequestSize = 1024 * 1024;

        // In the user's process: sends the request and returns the answer,
        // which must be of the class T exactly (else ParameterIncorrect from
        // GetResponse); the exception the service threw is thrown here
        // with its own class. Elevates the service first when the request
        // needs administrator rights (RequiresElevation). The request's
        // AdminPassword is blank afterwards.
        template <class T> static std::unique_ptr<T> SendRequest (CoreServiceRequest& request)
        {
            // The exact class was checked on the way.
            return std::unique_ptr<T> (static_cast<T*> (SendRequest (request, typeid (T)).release()));
        }

        static void SetAdminPasswordCallback (SharedPtr<GetStringFunctor> callback) { AdminPasswordCallback = callback; }

        // Kills and reaps a sudo that has not finished elevating (a timed-out
        // probe that still runs, one waiting for another password), so that
        // none outlives the service process.
        static void EndUnfinishedElevation ();

        // The elevated service's first words, once it has read the
        // synchronisation code: the sign that sudo really started it.
        static const byte ElevatedServiceReadyCode[3];

    protected:
        // The next answer that is no warning; an exception answered is thrown.
        static std::unique_ptr<Serializable> GetResponse ();
        // The same, and ParameterIncorrect unless the answer is exactly of responseClass.
        static std::unique_ptr<Serializable> GetResponse (const std::type_info& responseClass);
        static std::unique_ptr<Serializable> SendRequest (CoreServiceRequest& request, const std::type_info& responseClass);
        static void RelayToElevatedService (CoreServiceRequest& request, SharedPtr<Stream> outputStream);
        static void RunRequest (CoreServiceRequest& request, SharedPtr<Stream> outputStream);
        // Returns what sudo said besides asking for the password (a warning
        // of its own, a lecture), empty when it said nothing else.
        static std::string StartElevated (const CoreServiceRequest& request);

        static SharedPtr<GetStringFunctor> AdminPasswordCallback;
        static std::unique_ptr<Pipe> ServiceRequestPipe;
        static std::unique_ptr<Pipe> ServiceResponsePipe;
        static std::unique_ptr<Pipe> ElevatedRequestPipe;
        static std::unique_ptr<Pipe> ElevatedResponsePipe;
        static SharedPtr<Stream> RequestStream;
        static SharedPtr<Stream> ResponseStream;
        static bool ElevatedServiceStarted;
        static bool RunningElevated;

    private:
        CoreService () = delete;
    };
}

#endif
