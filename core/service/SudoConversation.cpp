#include "core/service/SudoConversation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "core/CoreExceptions.h"
#include "core/service/CoreService.h"
#include "core/service/SudoOutput.h"
#include "platform/Buffer.h"
#include "platform/ExceptionBoundary.h"
#include "platform/FileStream.h"
#include "platform/Memory.h"
#include "platform/MemoryStream.h"
#include "platform/PlatformExceptions.h"
#include "platform/Poller.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "platform/Thread.h"

namespace Varnholde
{
    namespace
    {
        typedef std::chrono::steady_clock Clock;

        // Milliseconds for each step of the talk with sudo, counted from the
        // step's start, so that output cannot stretch a step without end.
        // sudo's answer decides each step, never the clock: a slow name
        // service or PAM module, or a machine under load, takes seconds; only
        // a sudo that hangs takes this long.
        const int StepTimeLimit = 120000;

        // How sudo -n tells that it would need a password (in its own words:
        // the probe runs it untranslated).
        const std::string PasswordRequiredMessage = "a password is required";
        // sudo's end is noticed by asking for it at least this often (ms):
        // a program it ran may keep its output pipes open after it ended.
        const int EndCheckInterval = 50;

        // sudo's password prompt. No message of sudo's, PAM's or in a
        // lecture contains it, so seeing it means that sudo waits for a
        // password line, whatever it wrote before. It has no "%", which sudo
        // would expand, and its first character occurs in it only once, which
        // SudoOutput's matching relies on.
        const std::string PasswordPrompt = "<varnholde:sudo-password-prompt>";

        // sudo's messages are short: a page per read takes them whole.
        const size_t ReadBufferSize = 4096;

        // A sudo that has not ended this long after its input was closed is killed.
        const int ReapAttempts = 100;
        const int ReapPause = 100;     // ms

        // Marks where the elevated service's requests begin on its input
        // (ProcessElevatedRequests skips what comes before).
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
        // where one is needed. Otherwise sudo reads the password from its
        // standard input and asks for it with the program's own prompt. "--"
        // keeps a program path from being read as an option of sudo's.
        std::vector<std::string> GetSudoArguments (const CoreServiceRequest& request)
        {
            std::string program;
            StringConverter::ToSingle (request.ApplicationExecutablePath, program);
            if (program.empty())
                program = "varnholde";

            if (request.FastElevation)
                return { "sudo", "-n", "--", program, "--core-service" };
            return { "sudo", "-S", "-p", PasswordPrompt, "--", program, "--core-service" };
        }

        // sudo's environment: the caller's, but for the probe, whose answer is
        // read in sudo's own words whatever language the user reads; the
        // characters' locale stays the user's.
        std::vector<std::string> GetSudoEnvironment (const CoreServiceRequest& request)
        {
            std::vector<std::string> environment;
            for (char** variable = environ; *variable; ++variable)
                environment.push_back (*variable);
            if (!request.FastElevation)
                return environment;

            const auto named = [] (const char* name) {
                return [name] (const std::string& entry) { return entry.rfind (std::string (name) + "=", 0) == 0; };
            };
            const auto allCategories = std::find_if (environment.begin(), environment.end(), named ("LC_ALL"));
            if (allCategories != environment.end())
            {
                const std::string characters = "LC_CTYPE=" + allCategories->substr (7);
                environment.erase (std::remove_if (environment.begin(), environment.end(), named ("LC_CTYPE")), environment.end());
                environment.push_back (characters);
            }
            environment.erase (std::remove_if (environment.begin(), environment.end(), named ("LC_ALL")), environment.end());
            environment.erase (std::remove_if (environment.begin(), environment.end(), named ("LC_MESSAGES")), environment.end());
            environment.push_back ("LC_MESSAGES=C");
            return environment;
        }

        // The child's exception, when what it wrote to the error pipe is one.
        void ThrowIfChildException (const std::string& errorOutput)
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

        // One run of sudo as the service process sees it: its standard output
        // and error read as they come, its standard input written as the pipe
        // takes it, and its end. All three descriptors are non-blocking.
        class SudoStreams
        {
        public:
            enum class Turn
            {
                Ended,          // sudo has ended and is reaped
                Prompted,       // sudo asks for one password more than it was given
                TimedOut
            };

            SudoStreams (pid_t pid, int inputFD, int outputFD, int errorFD)
                : Pid (pid), Status (0), InputFD (inputFD), OutputFD (outputFD), ErrorFD (errorFD),
                Watched (outputFD, errorFD), Said (PasswordPrompt), PendingWritten (0), AwaitingReadyCode (false), ReadyCodeRead (0), ReadyCodeWrong (false),
                Reaped (false)
            {
            }

            // Waits, for at most timeLimit ms, until sudo ends or shows its
            // prompt more often than `promptsAnswered`.
            Turn WaitForTurn (int timeLimit, size_t promptsAnswered)
            {
                const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds (timeLimit);
                for (;;)
                {
                    if (HasEnded())
                    {
                        ReadWhatIsLeft();
                        return Turn::Ended;
                    }

                    if (GetPromptCount() > promptsAnswered)
                        return Turn::Prompted;

                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
                    if (left <= 0)
                        return Turn::TimedOut;

                    Transfer (static_cast<int> (std::min<decltype (left)> (left, EndCheckInterval)));
                }
            }

            // After sudo ended with success: sends the synchronisation code
            // to the program it ran and waits, for at most timeLimit ms, for
            // the elevated service's ready code on the standard output.
            bool AwaitElevatedService (int timeLimit)
            {
                if (InputFD == -1)
                    return false;

                // The service writes nothing before it has read the code.
                AwaitingReadyCode = true;
                Send (ConstBufferPtr (SynchronizationCode, sizeof (SynchronizationCode)));

                const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds (timeLimit);
                while (ReadyCodeRead < sizeof (CoreService::ElevatedServiceReadyCode))
                {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
                    if (ReadyCodeWrong || OutputFD == -1 || left <= 0)
                        return false;

                    Transfer (static_cast<int> (left));
                }
                return true;
            }

            // Queues bytes for sudo's standard input; they are written as
            // the pipe takes them, and wiped once written.
            void Send (const ConstBufferPtr& bytes)
            {
                DropPending();
                Pending.Allocate (bytes.Size());
                Pending.CopyFrom (bytes);
                PendingWritten = 0;
                Watched.AddWriteDescriptor (InputFD);
            }

            // sudo's end of input: a sudo waiting for a password gives up.
            void CloseInput (Pipe& input)
            {
                DropPending();
                input.Close();
                InputFD = -1;
            }

            // sudo's exit code once it has ended: 1 when a signal ended it.
            int GetExitCode () const { return WIFEXITED (Status) ? WEXITSTATUS (Status) : 1; }

            bool EndedBySignal () const { return WIFSIGNALED (Status); }

            // How sudo ended, in a sentence: its exit status, or the signal that ended it.
            std::string DescribeEnd () const
            {
                if (!WIFSIGNALED (Status))
                    return "sudo ended with exit status " + std::to_string (GetExitCode()) + ".";

                const char* const name = sigabbrev_np (WTERMSIG (Status));
                return "sudo was ended by signal " + std::to_string (WTERMSIG (Status)) + (name ? std::string (" (SIG") + name + ")" : std::string()) + ".";
            }

            size_t GetPromptCount () const { return Said.GetPromptCount(); }

            // What sudo wrote since the last take except its prompts, on its
            // standard error and its standard output (where PAM's notices go).
            std::string TakeMessages () { return Said.TakeText(); }

            // Whether sudo has ended and was reaped here.
            bool IsReaped () const { return Reaped; }

        private:
            bool HasEnded ()
            {
                pid_t result;
                do
                    result = waitpid (Pid, &Status, WNOHANG);
                while (result == -1 && errno == EINTR);

                if (result == -1)
                    throw SystemException (SRC_POS);
                Reaped = result != 0;
                return Reaped;
            }

            // One wait of at most timeLimit ms, then every transfer it allows.
            void Transfer (int timeLimit)
            {
                std::list<int> ready;
                try
                {
                    ready = Watched.WaitForData (timeLimit);
                }
                catch (const TimeOut&)
                {
                    return;
                }

                for (int descriptor : ready)
                {
                    if (descriptor == InputFD)
                        WritePending();
                    else
                        Read (descriptor);
                }
            }

            // Returns whether bytes came.
            bool Read (int descriptor)
            {
                char buffer[ReadBufferSize];
                // The ready code is read byte by byte: the service's answers follow it.
                const bool readyCodeAwaited = descriptor == OutputFD && AwaitingReadyCode;
                const ssize_t count = read (descriptor, buffer, readyCodeAwaited ? 1 : sizeof (buffer));

                if (count > 0)
                {
                    if (readyCodeAwaited)
                    {
                        if (static_cast<byte> (buffer[0]) != CoreService::ElevatedServiceReadyCode[ReadyCodeRead++])
                            ReadyCodeWrong = true;
                    }
                    else
                        Said.Add (descriptor == OutputFD ? SudoOutput::StandardOutput : SudoOutput::StandardError, buffer, static_cast<size_t> (count));
                    return true;
                }

                if (count == -1 && (errno == EAGAIN || errno == EINTR))
                    return false;

                // The end of the stream (or a pipe that cannot be read any more).
                Watched.RemoveDescriptor (descriptor);
                (descriptor == OutputFD ? OutputFD : ErrorFD) = -1;
                return false;
            }

            // What sudo wrote before it ended, as far as it is there now.
            void ReadWhatIsLeft ()
            {
                for (int descriptor : { OutputFD, ErrorFD })
                {
                    for (size_t reads = 0; descriptor != -1 && reads <= SudoOutput::MaxMessageSize / ReadBufferSize && Read (descriptor); ++reads)
                        ;
                }
            }

            void WritePending ()
            {
                const ssize_t count = write (InputFD, Pending.GetData() + PendingWritten, Pending.Size() - PendingWritten);
                if (count > 0)
                {
                    PendingWritten += static_cast<size_t> (count);
                    if (PendingWritten == Pending.Size())
                        DropPending();
                    return;
                }

                if (count == -1 && (errno == EAGAIN || errno == EINTR))
                    return;

                // sudo no longer reads: its end, which follows, tells why.
                if (count == -1 && errno == EPIPE)
                {
                    DropPending();
                    return;
                }

                throw SystemException (SRC_POS);
            }

            void DropPending ()
            {
                if (InputFD != -1)
                    Watched.RemoveDescriptor (InputFD);
                if (Pending.IsAllocated())
                    Pending.Free();
                PendingWritten = 0;
            }

            const pid_t Pid;
            int Status;
            int InputFD;
            int OutputFD;
            int ErrorFD;
            Poller Watched;
            SudoOutput Said;
            SecureBuffer Pending;
            size_t PendingWritten;
            bool AwaitingReadyCode;
            size_t ReadyCodeRead;
            bool ReadyCodeWrong;
            bool Reaped;
        };

        // Starts sudo with its standard input, output and error on the
        // pipes. A child that cannot run sudo writes its exception to the
        // error pipe, where the caller finds it.
        pid_t LaunchSudo (const CoreServiceRequest& request, Pipe& inputPipe, Pipe& outputPipe, Pipe& errorPipe)
        {
            std::vector<std::string> arguments = GetSudoArguments (request);
            std::vector<char*> argumentVector;
            for (std::string& argument : arguments)
                argumentVector.push_back (&argument[0]);
            argumentVector.push_back (nullptr);

            std::vector<std::string> environment = GetSudoEnvironment (request);
            std::vector<char*> environmentVector;
            for (std::string& variable : environment)
                environmentVector.push_back (&variable[0]);
            environmentVector.push_back (nullptr);

            const pid_t pid = fork();
            if (pid == -1)
                throw SystemException (SRC_POS);
            if (pid != 0)
                return pid;

            try
            {
                if (dup2 (inputPipe.GetReadFD(), STDIN_FILENO) == -1)
                    throw SystemException (SRC_POS);
                if (dup2 (outputPipe.GetWriteFD(), STDOUT_FILENO) == -1)
                    throw SystemException (SRC_POS);
                if (dup2 (errorPipe.GetWriteFD(), STDERR_FILENO) == -1)
                    throw SystemException (SRC_POS);

                execvpe ("sudo", argumentVector.data(), environmentVector.data());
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

        // One sudo and the pipes to it, killed and reaped when dropped unless
        // it was reaped or handed on.
        class SudoRun
        {
        public:
            explicit SudoRun (const CoreServiceRequest& request)
                : Input (new Pipe), Output (new Pipe), Pid (LaunchSudo (request, *Input, *Output, Error)), Guard (Pid),
                Streams (Pid, Input->GetWriteFD(), Output->GetReadFD(), Error.GetReadFD()), PasswordsSent (0)
            {
                SetFlags (Input->GetWriteFD(), O_NONBLOCK, SRC_POS);
                SetFlags (Output->GetReadFD(), O_NONBLOCK, SRC_POS);
                SetFlags (Error.GetReadFD(), O_NONBLOCK, SRC_POS);
            }

            ~SudoRun ()
            {
                if (Streams.IsReaped())
                    Guard.Release();
            }

            SudoRun (const SudoRun&) = delete;
            SudoRun& operator= (const SudoRun&) = delete;

            // sudo's end of input: a sudo waiting for a password gives up.
            void CloseInput () { Streams.CloseInput (*Input); }

            std::unique_ptr<Pipe> Input;
            std::unique_ptr<Pipe> Output;
            Pipe Error;
            const pid_t Pid;
            ChildGuard Guard;
            SudoStreams Streams;
            size_t PasswordsSent;
        };

        // A sudo that refused a password and waits for the next one, which
        // the next request brings: sudo itself counts the tries and ends the
        // elevation after its own limit.
        std::unique_ptr<SudoRun> WaitingSudo;

        // The waiting sudo, while it still waits, for a password; else a new one.
        std::unique_ptr<SudoRun> TakeSudo (const CoreServiceRequest& request)
        {
            std::unique_ptr<SudoRun> waiting = std::move (WaitingSudo);
            if (waiting && !request.FastElevation && waiting->Streams.WaitForTurn (0, waiting->PasswordsSent) == SudoStreams::Turn::Prompted)
                return waiting;
            waiting.reset();
            return std::unique_ptr<SudoRun> (new SudoRun (request));
        }

        // The probe is never given a password: asked for one, it gives up at
        // the end of its input. Otherwise sudo's prompt is answered with the
        // administrator's password; a sudo that refused the last one has
        // asked for this one already. Returns how sudo's last turn ended:
        // Prompted when it refused the password and asks for another.
        SudoStreams::Turn ConversePassword (SudoRun& sudo, const CoreServiceRequest& request)
        {
            SudoStreams& streams = sudo.Streams;
            if (request.FastElevation)
            {
                SudoStreams::Turn turn = streams.WaitForTurn (StepTimeLimit, 0);
                if (turn == SudoStreams::Turn::Prompted)
                {
                    sudo.CloseInput();
                    turn = streams.WaitForTurn (StepTimeLimit, std::string::npos);
                }
                return turn;
            }

            if (sudo.PasswordsSent == 0)
            {
                const SudoStreams::Turn turn = streams.WaitForTurn (StepTimeLimit, 0);
                if (turn != SudoStreams::Turn::Prompted)
                    return turn;
            }

            SecureBuffer passwordLine (request.AdminPassword.size() + 1);
            Memory::Copy (passwordLine.GetData(), request.AdminPassword.data(), request.AdminPassword.size());
            passwordLine.GetData()[request.AdminPassword.size()] = '\n';
            streams.Send (passwordLine);
            ++sudo.PasswordsSent;

            return streams.WaitForTurn (StepTimeLimit, sudo.PasswordsSent);
        }

        // What sudo said, then a sentence of the program's own.
        std::string WithSentence (const std::string& messages, const std::string& sentence)
        {
            return messages + (messages.empty() || messages.back() == '\n' ? "" : "\n") + sentence;
        }
    }

    void SudoConversation::EndUnfinished ()
    {
        WaitingSudo.reset();
    }

    SudoConversation::ElevatedService SudoConversation::Elevate (const CoreServiceRequest& request)
    {
        std::unique_ptr<SudoRun> sudo = TakeSudo (request);
        SudoStreams& streams = sudo->Streams;

        const SudoStreams::Turn turn = ConversePassword (*sudo, request);
        if (turn == SudoStreams::Turn::Prompted)
        {
            const std::string messages = streams.TakeMessages();
            WaitingSudo = std::move (sudo);
            throw ElevationFailed (SRC_POS, "sudo", 1, messages);
        }

        // A sudo that hangs is killed, and the elevation ends saying so.
        if (turn == SudoStreams::Turn::TimedOut)
        {
            const std::string messages = streams.TakeMessages();
            sudo.reset();
            throw ElevationRefused (SRC_POS, "sudo", 1, WithSentence (messages,
                "sudo did not end within " + std::to_string (StepTimeLimit / 1000) + " seconds and was stopped."));
        }
        const int exitCode = streams.GetExitCode();

        // When sudo could not be started, the child's exception is all it wrote.
        std::string messages = streams.TakeMessages();
        ThrowIfChildException (messages);

        // sudo's success means that it ran the program; the service's ready code, that the program serves.
        if (exitCode == 0 && !streams.EndedBySignal() && !streams.AwaitElevatedService (StepTimeLimit))
            throw ElevationFailed (SRC_POS, "sudo", 0, messages);

        if (exitCode != 0 || streams.EndedBySignal())
        {
            if (messages.find (" tty") != std::string::npos)
                messages += TtyHint;

            // The probe's sudo asked for a password, or said that it needs
            // one: a password may still elevate.
            if (request.FastElevation && (streams.GetPromptCount() > 0
                || (!streams.EndedBySignal() && messages.find (PasswordRequiredMessage) != std::string::npos)))
            {
                throw ElevationFailed (SRC_POS, "sudo", exitCode, messages);
            }

            // Any other end is told as it is: a signal always; an exit status
            // where nothing else tells what happened.
            if (streams.EndedBySignal() || request.FastElevation || StringConverter::Trim (messages).empty())
                messages = WithSentence (messages, streams.DescribeEnd());

            // sudo ended by itself, though it could ask for a password: no
            // other password changes its answer (the user may not run the
            // program, sudo's own limit of tries is reached).
            if (request.FastElevation || turn == SudoStreams::Turn::Ended)
                throw ElevationRefused (SRC_POS, "sudo", exitCode, messages);
            throw ElevationFailed (SRC_POS, "sudo", exitCode, messages);
        }

        SetFlags (sudo->Input->GetWriteFD(), 0, SRC_POS);
        SetFlags (sudo->Output->GetReadFD(), 0, SRC_POS);

        ElevatedService service;
        service.RequestPipe = std::move (sudo->Input);
        service.ResponsePipe = std::move (sudo->Output);
        if (!StringConverter::Trim (messages).empty())
            service.Messages = messages;
        return service;
    }
}
