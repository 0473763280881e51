/*
 * Runs the request loop of the service processes and the client side that talks to them. The
 * user's process forks the service process in Start, then sends each request through SendRequest
 * and reads back warnings, then an exception or the answer. The service process runs each request
 * itself or, when it is marked for elevation, relays it to the elevated copy, which it starts on
 * first need. That copy, entered through ProcessElevatedRequests, synchronises with its starter
 * and checks each request against the invoking user before running it. Which path a process takes
 * depends on RunningElevated and ElevatedServiceStarted, both held per process.
 */
#include "core/service/CoreService.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>

#include "core/Core.h"
#include "core/CoreExceptions.h"
#include "core/CoreUnix.h"
#include "core/service/BoundedInputStream.h"
#include "core/service/CoreServiceRequestTable.h"
#include "core/service/ElevatedServiceBound.h"
#include "core/service/ElevatedRequestPolicy.h"
#include "core/service/ServiceLimits.h"
#include "core/system/ProgramEnvironment.h"
#include "platform/Event.h"
#include "platform/ExceptionBoundary.h"
#include "platform/FileStream.h"
#include "platform/Mutex.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        // The service shares the user's terminal: a Ctrl+C there must not
        // end it in the middle of a request (a mount half built). It ends
        // when its client's end of the pipe closes. The programs it runs
        // inherit this and finish their work too.
        void IgnoreTerminalInterrupts ()
        {
            signal (SIGINT, SIG_IGN);
            signal (SIGQUIT, SIG_IGN);
        }

        // Blanks the request's administrator password on every way out of
        // the scope that used it.
        class AdminPasswordEraser
        {
        public:
            explicit AdminPasswordEraser (CoreServiceRequest& request) : Request (request) { }
            AdminPasswordEraser (const AdminPasswordEraser&) = delete;
            AdminPasswordEraser& operator= (const AdminPasswordEraser&) = delete;
            // Erase swallows every exception because it runs from this destructor, where one
            // escaping during unwinding would end the program.
            ~AdminPasswordEraser () { Erase (Request); }

            static void Erase (CoreServiceRequest& request)
            {
                try
                {
                    StringConverter::Erase (request.AdminPassword);
                }
                catch (...)
                {
                }
            }

        private:
            CoreServiceRequest& Request;
        };

        // One byte of standard input; SystemException at `position` unless exactly one came.
        byte ReadSynchronizationByte (const SourcePosition& position)
        {
            byte value;
            // Both 0 at end of input and -1 on error throw, so a closed pipe ends the
            // synchronisation loop instead of spinning it.
            if (read (STDIN_FILENO, &value, 1) != 1)
                throw SystemException (position);
            return value;
        }
    }

    // Destroyed in reverse: the streams first, then the pipes, then the callback.
    SharedPtr<GetStringFunctor> CoreService::AdminPasswordCallback;
    std::unique_ptr<Pipe> CoreService::ServiceRequestPipe;
    std::unique_ptr<Pipe> CoreService::ServiceResponsePipe;
    std::unique_ptr<Pipe> CoreService::ElevatedRequestPipe;
    std::unique_ptr<Pipe> CoreService::ElevatedResponsePipe;
    SharedPtr<Stream> CoreService::RequestStream;
    SharedPtr<Stream> CoreService::ResponseStream;
    // Per process: in a service process it turns true once it has started the elevated copy; in
    // the user's process once an elevated request has been answered.
    bool CoreService::ElevatedServiceStarted = false;
    bool CoreService::RunningElevated = false;
    const byte CoreService::ElevatedServiceReadyCode[3] = { 0x22, 0x11, 0x00 };

    std::unique_ptr<Serializable> CoreService::GetResponse ()
    {
        std::unique_ptr<Serializable> response (Serializable::DeserializeNew (ResponseStream));

        // What sudo said while it elevated the service comes ahead of the answer.
        while (const ElevationWarning* warning = dynamic_cast<const ElevationWarning*> (response.get()))
        {
            ExceptionEventArgs eventArgs (*warning);
            // The loop goes on after each warning, so any number of warnings may come ahead of one
            // answer.
            Core->WarningEvent.Raise (eventArgs);
            response.reset (Serializable::DeserializeNew (ResponseStream));
        }

        // An exception the service serialised is rethrown here with its own class.
        ExceptionBoundary::ThrowIfException (*response);
        return response;
    }

    std::unique_ptr<Serializable> CoreService::GetResponse (const std::type_info& responseClass)
    {
        std::unique_ptr<Serializable> response (GetResponse());
        const Serializable& answer = *response;
        // Compared by typeid, so an answer of a derived class is refused as well.
        if (typeid (answer) != responseClass)
            throw ParameterIncorrect (SRC_POS);
        return response;
    }

    std::unique_ptr<Serializable> CoreService::SendRequest (CoreServiceRequest& request, const std::type_info& responseClass)
    {
        // One request and its answer at a time on the streams, whatever
        // their classes. The password callback and the warning handlers run
        // with it held; the mutex is recursive.
        static Mutex mutex;
        ScopeLock lock (mutex);
        // Declared after the lock, so the password is erased before the lock is released, on every
        // return and every throw.
        AdminPasswordEraser eraser (request);

        if (request.RequiresElevation())
        {
            request.ElevateUserPrivileges = true;
            // Fast only while the elevated service is not yet running; the loop below drops it
            // after the first failure, so a retry comes with a password.
            request.FastElevation = !ElevatedServiceStarted;
            request.ApplicationExecutablePath = Core->GetApplicationExecutablePath();

            // Each pass sends the whole request again, with the password the callback filled in.
            while (!ElevatedServiceStarted)
            {
                try
                {
                    request.Serialize (RequestStream);
                    std::unique_ptr<Serializable> response (GetResponse (responseClass));
                    // Reached only when an answer of the expected class came back; any other
                    // exception leaves this false and leaves SendRequest.
                    ElevatedServiceStarted = true;
                    return response;
                }
                catch (const ElevationRefused&)
                {
                    // A refusal is final: no warning is raised and no password is asked for.
                    throw;
                }
                catch (const ElevationFailed& failure)
                {
                    if (!request.FastElevation)
                    {
                        ExceptionEventArgs eventArgs (failure);
                        Core->WarningEvent.Raise (eventArgs);
                    }
                    request.FastElevation = false;

                    // Without anyone to ask, or nothing to ask for, the failure is the answer.
                    if (!AdminPasswordCallback || !request.MayAskForAdminPassword())
                        throw;

                    // The old password is blanked and cleared before the callback writes the new
                    // one into the same string.
                    AdminPasswordEraser::Erase (request);
                    request.AdminPassword.clear();
                    (*AdminPasswordCallback) (request.AdminPassword);
                }
            }
        }

        // Requests that need no elevation, and any once the elevated service runs, go out in one
        // pass.
        request.Serialize (RequestStream);
        return GetResponse (responseClass);
    }

    void CoreService::ProcessElevatedRequests ()
    {
        // Checked before fork, so a refused start creates no child process.
        const std::string refusal = ElevatedServiceBound::Check();
        if (!refusal.empty())
        {
            std::cerr << refusal << std::endl;
            throw ElevationRefused (SRC_POS, "sudo", 1, refusal);
        }

        const pid_t pid = fork();
        if (pid == -1)
            throw SystemException (SRC_POS);

        if (pid != 0)
            return;

        try
        {
            // Root from here on: nothing of what the user set reaches a
            // request or a program that one starts, nor ends or starves it.
            ServiceLimits::Apply();
            IgnoreTerminalInterrupts();
            ProgramEnvironment::Isolate();

            // Standard error goes to /dev/null from here, so nothing printed later reaches the
            // user's terminal; standard input and output stay the channel that ProcessRequests
            // below uses.
            const int nullDevice = open ("/dev/null", O_RDONLY);
            if (nullDevice == -1)
                throw SystemException (SRC_POS, std::string ("/dev/null"));
            if (dup2 (nullDevice, STDERR_FILENO) == -1)
                throw SystemException (SRC_POS);

            // What comes before the code (a password line sudo did not read) is dropped.
            for (;;)
            {
                // Each byte out of the expected order starts the match over from the first check;
                // end of input throws, and the child exits with 1.
                if (ReadSynchronizationByte (SRC_POS) != 0x00)
                    continue;
                if (ReadSynchronizationByte (SRC_POS) != 0x11)
                    continue;
                if (ReadSynchronizationByte (SRC_POS) != 0x22)
                    continue;
                break;
            }

            // Anything but a full write throws, and the child exits with 1.
            if (write (STDOUT_FILENO, ElevatedServiceReadyCode, sizeof (ElevatedServiceReadyCode)) != sizeof (ElevatedServiceReadyCode))
                throw SystemException (SRC_POS);

            // Set before the loop, so RunRequest applies the requester policy and this process
            // never relays.
            RunningElevated = true;
            ProcessRequests (STDIN_FILENO, STDOUT_FILENO);
        }
        catch (...)
        {
            // _exit runs no static destructors or atexit handlers of the program the child was
            // forked from, and flushes no stdio buffers copied at fork.
            _exit (1);
        }
        _exit (0);
    }

    void CoreService::ProcessRequests (int inputFD, int outputFD)
    {
        // From here every core call of this process runs in it.
        if (CoreDirect)
            Core = std::move (CoreDirect);

        if (inputFD == -1)
            inputFD = ServiceRequestPipe->GetReadFD();
        if (outputFD == -1)
            outputFD = ServiceResponsePipe->GetWriteFD();

        SharedPtr<Stream> inputStream (new FileStream (inputFD));
        SharedPtr<Stream> outputStream (new FileStream (outputFD));

        for (;;)
        {
            // Outside the try: a read that fails leaves the loop by its exception instead of being
            // answered.
            SharedPtr<CoreServiceRequest> request = ReadRequest (inputStream);

            try
            {
                if (dynamic_cast<ExitRequest*> (request.get()))
                {
                    // Ends a sudo still at work, then passes the exit on so the elevated service
                    // ends too; in a service process RequestStream is only ever set by
                    // StartElevated.
                    EndUnfinishedElevation();
                    if (ElevatedServiceStarted)
                        request->Serialize (RequestStream);
                    return;
                }

                // The elevated process runs everything itself, even requests marked for elevation;
                // a service process relays exactly the marked ones.
                if (!RunningElevated && request->ElevateUserPrivileges)
                    RelayToElevatedService (*request, outputStream);
                else
                    RunRequest (*request, outputStream);
            }
            catch (const Exception& failure)
            {
                // A failing request gets its exception as its answer, and the loop goes on to the
                // next request.
                failure.Serialize (outputStream);
            }
            catch (const std::exception& failure)
            {
                // Standard exceptions have no serialisation of their own, so they travel as
                // ExternalException with their text.
                ExternalException (SRC_POS, StringConverter::ToExceptionString (failure)).Serialize (outputStream);
            }
        }
    }

    SharedPtr<CoreServiceRequest> CoreService::ReadRequest (SharedPtr<Stream> input)
    {
        // A fresh bound for each request: the limit counts the bytes of this one request only.
        return Serializable::DeserializeNew<CoreServiceRequest> (SharedPtr<Stream> (new BoundedInputStream (input, MaxRequestSize)));
    }

    void CoreService::RelayToElevatedService (CoreServiceRequest& request, SharedPtr<Stream> outputStream)
    {
        {
            // The password serves sudo alone: the elevated service never receives it.
            AdminPasswordEraser eraser (request);
            if (!ElevatedServiceStarted)
            {
                const std::string sudoMessages = StartElevated (request);
                ElevatedServiceStarted = true;
                // Sudo's messages go out ahead of the answer, and the user's GetResponse raises
                // them as a warning.
                if (!sudoMessages.empty())
                    ElevationWarning (SRC_POS, "sudo", sudoMessages).Serialize (outputStream);
            }
        }

        request.Serialize (RequestStream);
        // An exception answered by the elevated service is thrown by GetResponse and serialised
        // again by the catch in ProcessRequests.
        GetResponse()->Serialize (outputStream);
    }

    void CoreService::RunRequest (CoreServiceRequest& request, SharedPtr<Stream> outputStream)
    {
        if (RunningElevated)
        {
            // The policy needs the Unix core for the real user and group ids; any other core is
            // refused.
            CoreUnix* core = dynamic_cast<CoreUnix*> (Core.get());
            if (!core)
                throw ParameterIncorrect (SRC_POS);

            // Root asking through sudo is served as root is.
            const uid_t requester = core->GetRealUserId();
            if (requester != 0)
            {
                // The requester is recorded once per process, on the first request from a non-root
                // user, and kept for later ones.
                if (!core->GetRequester())
                    core->SetRequester (SharedPtr<RequesterIdentity> (new RequesterIdentity (requester, core->GetRealGroupId())));
                ElevatedRequestPolicy (*core, requester, core->GetRealGroupId()).Apply (request);
            }
        }

        // A request class with no row in the table is refused rather than ignored.
        const CoreServiceRequestTable::Row* row = CoreServiceRequestTable::Find (request);
        if (!row)
            throw ParameterIncorrect (SRC_POS);
        row->Run (request, outputStream);
    }

    void CoreService::Start ()
    {
        // Both pipes exist before the fork, so parent and child share them.
        ServiceRequestPipe.reset (new Pipe);
        ServiceResponsePipe.reset (new Pipe);

        const pid_t pid = fork();
        if (pid == -1)
            throw SystemException (SRC_POS);

        if (pid == 0)
        {
            IgnoreTerminalInterrupts();
            try
            {
                ProcessRequests();
            }
            catch (...)
            {
                // Also on failure, since _exit runs no destructors.
                EndUnfinishedElevation();
                _exit (1);
            }
            _exit (0);
        }

        // Set after the fork, in the parent only: in the child these stay empty until
        // StartElevated points them at the elevated service.
        RequestStream.Reset (new FileStream (ServiceRequestPipe->GetWriteFD()));
        ResponseStream.Reset (new FileStream (ServiceResponsePipe->GetReadFD()));
    }

    void CoreService::Stop ()
    {
        // Read by the service loop, which forwards it to a running elevated service before it
        // returns.
        ExitRequest().Serialize (RequestStream);
    }
}
