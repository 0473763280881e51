#include "core/service/CoreService.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "core/CoreExceptions.h"
#include "platform/ExceptionBoundary.h"
#include "platform/FileStream.h"
#include "platform/Memory.h"
#include "platform/MemoryStream.h"
#include "platform/Mutex.h"
#include "platform/PlatformExceptions.h"
#include "platform/Poller.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "platform/Thread.h"

namespace Varnholde
{
    namespace
    {
        // Milliseconds sudo may stay silent: after a password, after nothing
        // (the probe, which needs no password or fails at once), and after a
        // short message (it asks again, so the password was wrong).
        const int PasswordTimeLimit = 6000;
        const int ProbeTimeLimit = 1000;
        const int ShortMessageTimeLimit = 200;

        const size_t ReadBufferSize = 4096;
        // What sudo says is kept up to this size; the rest is read and dropped.
        const size_t MaxErrorOutputSize = 64 * 1024;

        // A sudo that has not ended this long after its input was closed is killed.
        const int ReapAttempts = 100;
        const int ReapPause = 100;     // ms

        const byte SynchronizationCode[] = { 0x00, 0x11, 0x22 };

        const char* const TtyHint = "\nTo enable use of 'sudo' by applications without a terminal window, please disable 'requiretty' option"
            " in '/etc/sudoers'. Newer versions of sudo automatically determine whether a terminal is required ('requiretty' option is obsolete).";

        // Waits for the child to end, for a bounded time, then kills it; -1
        // when waitpid fails, else the child's id with its wait status.
        pid_t ReapChild (pid_t pid, int& status)
        {
            for (int attempt = 0; attempt < ReapAttempts; ++attempt)
            {
                const pid_t result = waitpid (pid, &status, WNOHANG);
                if (result != 0 && !(result == -1 && errno == EINTR))
                    return result;
                Thread::Sleep (ReapPause);
            }

            kill (pid, SIGKILL);
            pid_t result;
            do
                result = waitpid (pid, &status, 0);
            while (result == -1 && errno == EINTR);
            return result;
        }

        // The sudo of a timed-out probe while it is not reaped; -1 when none.
        // Guarded, so that it is killed only while its id cannot belong to
        // another process yet. The reaping thread is never joined, so its
        // mutex is never destroyed: it may still be used while the process
        // runs its exit-time destructors.
        Mutex& TimedOutProbeMutex ()
        {
            static Mutex* const mutex = new Mutex;
            return *mutex;
        }
        pid_t TimedOutProbe = -1;

        // Reaps the sudo of a timed-out probe, which is no longer waited for.
        class WaitFunctor : public Functor
        {
        public:
            explicit WaitFunctor (pid_t pid) : Pid (pid) { }
            void operator() () override
            {
                for (int attempt = 0; attempt < ReapAttempts; ++attempt)
                {
                    {
                        ScopeLock lock (TimedOutProbeMutex());
                        if (TimedOutProbe != Pid)
                            return;
                        int status;
                        if (waitpid (Pid, &status, WNOHANG) != 0)
                        {
                            TimedOutProbe = -1;
                            return;
                        }
                    }
                    Thread::Sleep (ReapPause);
                }

                CoreService::EndTimedOutElevation();
            }

        private:
            pid_t Pid;
        };

        // Kills and reaps the child unless it has been handed on or reaped.
        class ChildGuard
        {
        public:
            explicit ChildGuard (pid_t pid) : Pid (pid) { }
            ChildGuard (const ChildGuard&) = delete;
            ChildGuard& operator= (const ChildGuard&) = delete;
            ~ChildGuard ()
            {
                if (Pid != -1)
                {
                    kill (Pid, SIGKILL);
                    int status;
                    ReapChild (Pid, status);
                }
            }

            void Release () { Pid = -1; }

        private:
            pid_t Pid;
        };

        void SetFlags (int descriptor, int flags, const SourcePosition& position)
        {
            if (fcntl (descriptor, F_SETFL, flags) == -1)
                throw SystemException (position);
        }

        // The probe never gives sudo a password: "-n" makes it fail at once
        // where one is needed. "--" keeps a program path from being read as
        // an option of sudo's.
        std::vector<std::string> GetSudoArguments (const CoreServiceRequest& request)
        {
            std::string program;
            StringConverter::ToSingle (request.ApplicationExecutablePath, program);
            if (program.empty())
                program = "varnholde";

            if (request.FastElevation)
                return { "sudo", "-n", "--", program, "--core-service" };
            return { "sudo", "-S", "-p", "", "--", program, "--core-service" };
        }

        // The child's exception, when what it wrote to the error pipe is one.
        void ThrowIfChildException (const std::vector<char>& errorOutput)
        {
            if (errorOutput.empty())
                return;

            std::unique_ptr<Serializable> received;
            try
            {
                const ConstBufferPtr bytes (reinterpret_cast<const byte*> (errorOutput.data()), errorOutput.size());
                received.reset (Serializable::DeserializeNew (SharedPtr<Stream> (new MemoryStream (bytes))));
            }
            catch (...)
            {
                return;
            }

            ExceptionBoundary::ThrowIfException (*received);
        }
    }

    void CoreService::EndTimedOutElevation ()
    {
        ScopeLock lock (TimedOutProbeMutex());
        if (TimedOutProbe == -1)
            return;

        kill (TimedOutProbe, SIGKILL);
        int status;
        while (waitpid (TimedOutProbe, &status, 0) == -1 && errno == EINTR)
            ;
        TimedOutProbe = -1;
    }

    void CoreService::StartElevated (const CoreServiceRequest& request)
    {
        std::unique_ptr<Pipe> inputPipe (new Pipe);
        std::unique_ptr<Pipe> outputPipe (new Pipe);
        Pipe errorPipe;

        std::vector<std::string> arguments = GetSudoArguments (request);
        std::vector<char*> argumentVector;
        for (std::string& argument : arguments)
            argumentVector.push_back (&argument[0]);
        argumentVector.push_back (nullptr);

        const pid_t pid = fork();
        if (pid == -1)
            throw SystemException (SRC_POS);

        if (pid == 0)
        {
            try
            {
                if (dup2 (inputPipe->GetReadFD(), STDIN_FILENO) == -1)
                    throw SystemException (SRC_POS);
                if (dup2 (outputPipe->GetWriteFD(), STDOUT_FILENO) == -1)
                    throw SystemException (SRC_POS);
                if (dup2 (errorPipe.GetWriteFD(), STDERR_FILENO) == -1)
                    throw SystemException (SRC_POS);

                execvp ("sudo", argumentVector.data());
                throw SystemException (SRC_POS, std::string ("sudo"));
            }
            catch (...)
            {
                try
                {
                    std::unique_ptr<Exception> failure (ExceptionBoundary::CaptureCurrent (SRC_POS));
                    failure->Serialize (SharedPtr<Stream> (new FileStream (errorPipe.GetWriteFD())));
                }
                catch (...)
                {
                }
            }
            _exit (1);
        }

        ChildGuard childGuard (pid);

        const int inputFD = inputPipe->GetWriteFD();
        int timeLimit = ProbeTimeLimit;
        if (!request.FastElevation)
        {
            SecureBuffer passwordLine (request.AdminPassword.size() + 1);
            Memory::Copy (passwordLine.GetData(), request.AdminPassword.data(), request.AdminPassword.size());
            passwordLine.GetData()[request.AdminPassword.size()] = '\n';

            const ssize_t written = write (inputFD, passwordLine.GetData(), passwordLine.Size());
            (void) written;
            Memory::Erase (passwordLine.GetData(), passwordLine.Size());
            timeLimit = PasswordTimeLimit;
        }

        const int outputFD = outputPipe->GetReadFD();
        const int errorFD = errorPipe.GetReadFD();
        SetFlags (outputFD, O_NONBLOCK, SRC_POS);
        SetFlags (errorFD, O_NONBLOCK, SRC_POS);

        Poller poller (outputFD, errorFD);
        std::vector<char> errorOutput;
        errorOutput.reserve (ReadBufferSize);

        int status = 0;
        pid_t waitResult = 0;
        bool timedOut = false;
        try
        {
            for (;;)
            {
                const std::list<int> ready = poller.WaitForData (timeLimit);

                ssize_t lastCount = -1;
                for (int descriptor : ready)
                {
                    char buffer[ReadBufferSize];
                    lastCount = read (descriptor, buffer, sizeof (buffer));
                    if (descriptor != errorFD || lastCount <= 0)
                        continue;

                    const size_t room = MaxErrorOutputSize - errorOutput.size();
                    errorOutput.insert (errorOutput.end(), buffer, buffer + std::min (room, static_cast<size_t> (lastCount)));
                    if (lastCount >= 6 && lastCount <= 79)
                        timeLimit = ShortMessageTimeLimit;
                }

                if (lastCount == 0 || ready.empty())
                {
                    waitResult = ReapChild (pid, status);
                    break;
                }

                waitResult = waitpid (pid, &status, WNOHANG);
                if (waitResult != 0)
                    break;
            }
        }
        catch (const TimeOut&)
        {
            timedOut = true;
            waitResult = waitpid (pid, &status, WNOHANG);
            if (waitResult == 0)
            {
                // The end of its input makes sudo give up.
                inputPipe->Close();
                outputPipe->Close();
                errorPipe.Close();

                if (request.FastElevation)
                {
                    childGuard.Release();
                    {
                        ScopeLock lock (TimedOutProbeMutex());
                        TimedOutProbe = pid;
                    }
                    Thread reaper;
                    reaper.Start (new WaitFunctor (pid));
                    reaper.Detach();
                    throw ElevationFailed (SRC_POS, "sudo", 1, std::string());
                }

                waitResult = ReapChild (pid, status);
            }
        }
        childGuard.Release();

        ThrowIfChildException (errorOutput);

        if (waitResult == -1)
            throw SystemException (SRC_POS);

        int64 exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 1;

        // Whatever sudo did after the time ran out, the streams to it are gone.
        if (timedOut && exitCode == 0)
            exitCode = 1;

        if (exitCode != 0)
        {
            std::string errorText (errorOutput.begin(), errorOutput.end());
            if (errorText.find (" tty") != std::string::npos)
                errorText += TtyHint;
            throw ElevationFailed (SRC_POS, "sudo", exitCode, errorText);
        }

        SetFlags (outputFD, 0, SRC_POS);

        RequestStream.Reset (new FileStream (inputFD));
        ResponseStream.Reset (new FileStream (outputFD));
        RequestStream->Write (ConstBufferPtr (SynchronizationCode, sizeof (SynchronizationCode)));

        ElevatedRequestPipe = std::move (inputPipe);
        ElevatedResponsePipe = std::move (outputPipe);
    }
}
