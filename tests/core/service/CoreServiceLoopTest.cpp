// The request loop of a service process, forked from the test and fed
// through pipes: requests run on its own plain core, failures come back as
// the exceptions they were, and the loop ends on an exit request or on
// input that is no request.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/Core.h"
#include "core/service/CoreService.h"
#include "core/service/CoreServiceResponse.h"
#include "platform/ExceptionBoundary.h"
#include "platform/FileStream.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "platform/Thread.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        // A service process of the test's own over two pipes.
        class ForkedService
        {
        public:
            // Creates both pipes with close-on-exec and forks. The child runs the request loop on
            // the read end of the request pipe and the write end of the response pipe. It exits 0
            // when the loop returns and 1 when any exception escapes it. The parent keeps the
            // other two ends and wraps them in streams.
            ForkedService ()
            {
                int requests[2];
                int responses[2];
                if (pipe2 (requests, O_CLOEXEC) == -1 || pipe2 (responses, O_CLOEXEC) == -1)
                    throw SystemException (SRC_POS);

                Pid = fork();
                if (Pid == 0)
                {
                    // The child closes the ends it does not use, so only the parent holds the
                    // write end of the request pipe.
                    close (requests[1]);
                    close (responses[0]);
                    try
                    {
                        CoreService::ProcessRequests (requests[0], responses[1]);
                    }
                    catch (...)
                    {
                        // _exit ends the forked copy without running atexit handlers or flushing
                        // stdio buffers inherited from the test runner.
                        _exit (1);
                    }
                    _exit (0);
                }

                // The parent closes the child's ends in the same way.
                close (requests[0]);
                close (responses[1]);
                RequestFD = requests[1];
                ResponseFD = responses[0];
                Requests.Reset (new FileStream (RequestFD));
                Responses.Reset (new FileStream (ResponseFD));
            }

            // Closes both parent ends first, so a loop still reading sees the end of its input. It
            // then reaps the child through ExitStatus, and a child that has not ended by then is
            // killed and reported as a failure.
            ~ForkedService ()
            {
                close (RequestFD);
                close (ResponseFD);
                if (Pid > 0 && ExitStatus() == -1)
                    ADD_FAILURE() << "service still running";
            }

            // Writes the serialized message straight into the request pipe; nothing waits for an
            // answer here.
            void Send (const Serializable& message) { message.Serialize (Requests); }

            // Reads one object from the response pipe. The tests rely on a transported exception
            // being thrown here as its own class rather than returned.
            std::unique_ptr<Serializable> Answer ()
            {
                std::unique_ptr<Serializable> answer (Serializable::DeserializeNew (Responses));
                ExceptionBoundary::ThrowIfException (*answer);
                return answer;
            }

            // The exit status once the process has ended, within a few seconds; -1 before.
            int ExitStatus ()
            {
                // Polls up to 100 times, 50 ms apart, so about five seconds in all. Once the child
                // is reaped, Pid is -1, so later calls skip the loop and return the stored Status.
                for (int attempt = 0; attempt < 100 && Pid > 0; ++attempt)
                {
                    int status;
                    if (waitpid (Pid, &status, WNOHANG) == Pid)
                    {
                        Pid = -1;
                        // A child ended by a signal is recorded as 128 rather than an exit code.
                        Status = WIFEXITED (status) ? WEXITSTATUS (status) : 128;
                        break;
                    }
                    Thread::Sleep (50);
                }
                // If it is still running after the polling, it is killed and reaped so no zombie
                // remains. Status stays -1, so this and any later call return -1.
                if (Pid > 0)
                {
                    kill (Pid, SIGKILL);
                    waitpid (Pid, nullptr, 0);
                    Pid = -1;
                    return -1;
                }
                return Status;
            }

        private:
            pid_t Pid;
            int Status = -1;
            int RequestFD;
            int ResponseFD;
            SharedPtr<Stream> Requests;
            SharedPtr<Stream> Responses;
        };
    }

    TEST (CoreServiceLoopTest, RequestsRunOnTheServiceCoreAndFailuresKeepTheirClass)
    {
        ForkedService service;

        // The service's core reports the missing device as a SystemException that keeps both the
        // errno and the path.
        service.Send (GetDeviceSizeRequest (DevicePath (L"/nonexistent/device")));
        EXPECT_THROW_EXACTLY (service.Answer(), SystemException,
            EXPECT_EQ (ENOENT, caughtException.GetErrorCode());
            EXPECT_EQ (L"/nonexistent/device", caughtException.GetSubject()));

        // A request that names no operation, then the loop goes on.
        service.Send (CoreServiceRequest());
        // IsSourcePositionOf checks that what() names RunRequest as the place of the throw. The
        // next request is still served.
        EXPECT_THROW_EXACTLY (service.Answer(), ParameterIncorrect,
            EXPECT_PRED_FORMAT2 (IsSourcePositionOf, caughtException.what(), "Varnholde::CoreService::RunRequest"));

        // Served, though the proxy never sends it.
        service.Send (GetHostDevicesRequest (true));
        EXPECT_TRUE (dynamic_cast<GetHostDevicesResponse*> (service.Answer().get()));

        // ExitRequest ends the loop normally, so the child exits with 0.
        service.Send (ExitRequest());
        EXPECT_EQ (0, service.ExitStatus());
    }

    TEST (CoreServiceLoopTest, AnObjectThatIsNoRequestEndsTheService)
    {
        ForkedService service;
        // A VolumeInfo deserializes but is no request; the loop throws, and the child exits with
        // 1.
        service.Send (VolumeInfo());
        EXPECT_EQ (1, service.ExitStatus());
    }

    TEST (CoreServiceLoopTest, StartAndStopRunTheServiceProcess)
    {
        // Start, the call on Core and Stop run in a child of their own, so whatever they set up
        // stays out of the test runner's process.
        const pid_t pid = fork();
        ASSERT_NE (-1, pid);
        if (pid == 0)
        {
            int result = 1;
            try
            {
                CoreService::Start();
                Core->GetDeviceSize (DevicePath (L"/nonexistent/device"));
            }
            catch (const SystemException& e)
            {
                // Only ENOENT gives 0; any other exception, or no exception at all, leaves result
                // at 1.
                result = e.GetErrorCode() == ENOENT ? 0 : 1;
            }
            catch (...)
            {
            }
            // Stop runs on every path before the child exits.
            CoreService::Stop();
            _exit (result);
        }

        int status = 0;
        ASSERT_EQ (pid, waitpid (pid, &status, 0));
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
    }
}
