#include "core/service/SudoConversation.h"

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
#include "platform/ChildProcess.h"
#include "platform/Memory.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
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

        // The probe never gives sudo a password: "-n" makes it fail at once
        // where one is needed. Otherwise sudo reads the password from its
        // standard input and asks for it with the program's own prompt. "--"
        // keeps a program path from being read as an option of sudo's.
        std::list<std::string> GetSudoArguments (const CoreServiceRequest& request)
        {
            std::string program;
            StringConverter::ToSingle (request.ApplicationExecutablePath, program);
            if (program.empty())
                program = "varnholde";

            if (request.FastElevation)
                return { "-n", "--", program, "--core-service" };
            return { "-S", "-p", PasswordPrompt, "--", program, "--core-service" };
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

        // One run of sudo as the service process sees it, on the child
        // process pump: what it writes to its standard output and error
        // (where PAM's notices go), its prompts counted, its standard input,
        // and its end.
        class SudoStreams : public ChildProcess::Receiver
        {
        public:
            enum class Turn
            {
                Ended,          // sudo has ended and is reaped
                Prompted,       // sudo asks for one password more than it was given
                TimedOut
            };

            explicit SudoStreams (const CoreServiceRequest& request)
                : Said (PasswordPrompt), AwaitingReadyCode (false), ReadyCodeRead (0), ReadyCodeWrong (false),
                Environment (GetSudoEnvironment (request)), Sudo ("sudo", GetSudoArguments (request), *this, true, SRC_POS, nullptr, &Environment)
            {
            }

            void Receive (ChildProcess::Stream stream, const char* data, size_t size) override
            {
                if (stream == ChildProcess::Stream::Output && AwaitingReadyCode)
                {
                    if (static_cast<byte> (data[0]) != CoreService::ElevatedServiceReadyCode[ReadyCodeRead++])
                        ReadyCodeWrong = true;
                    return;
                }
                Said.Add (stream == ChildProcess::Stream::Output ? SudoOutput::StandardOutput : SudoOutput::StandardError, data, size);
            }

            // The ready code is read byte by byte: the service's answers follow it.
            size_t GetReadLimit (ChildProcess::Stream stream) const override
            {
                return stream == ChildProcess::Stream::Output && AwaitingReadyCode ? 1 : ChildProcess::ReadBlockSize;
            }

            // Waits, for at most timeLimit ms, until sudo ends or shows its
            // prompt more often than `promptsAnswered`.
            Turn WaitForTurn (int timeLimit, size_t promptsAnswered)
            {
                const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds (timeLimit);
                for (;;)
                {
                    if (Sudo.HasEnded())
                    {
                        Sudo.CollectRemainder();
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
                if (!Sudo.IsInputOpen())
                    return false;

                // The service writes nothing before it has read the code.
                AwaitingReadyCode = true;
                Send (ConstBufferPtr (SynchronizationCode, sizeof (SynchronizationCode)));

                const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds (timeLimit);
                while (ReadyCodeRead < sizeof (CoreService::ElevatedServiceReadyCode))
                {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
                    if (ReadyCodeWrong || !Sudo.IsOpen (ChildProcess::Stream::Output) || left <= 0)
                        return false;

                    Transfer (static_cast<int> (left));
                }
                return true;
            }

            // Queues bytes for sudo's standard input; they are written as
            // the pipe takes them, and wiped once written.
            void Send (const ConstBufferPtr& bytes) { Sudo.Send (bytes, false); }

            // sudo's end of input: a sudo waiting for a password gives up.
            void CloseInput () { Sudo.CloseInput(); }

            // sudo's exit code once it has ended: 1 when a signal ended it.
            int GetExitCode () const { return WIFEXITED (Sudo.GetWaitStatus()) ? WEXITSTATUS (Sudo.GetWaitStatus()) : 1; }

            bool EndedBySignal () const { return WIFSIGNALED (Sudo.GetWaitStatus()); }

            // How sudo ended, in a sentence: its exit status, or the signal that ended it.
            std::string DescribeEnd () const
            {
                if (!EndedBySignal())
                    return "sudo ended with exit status " + std::to_string (GetExitCode()) + ".";

                const int signalNumber = WTERMSIG (Sudo.GetWaitStatus());
                const char* const name = sigabbrev_np (signalNumber);
                return "sudo was ended by signal " + std::to_string (signalNumber) + (name ? std::string (" (SIG") + name + ")" : std::string()) + ".";
            }

            size_t GetPromptCount () const { return Said.GetPromptCount(); }

            // What sudo wrote since the last take except its prompts, on its
            // standard error and its standard output.
            std::string TakeMessages () { return Said.TakeText(); }

            // When sudo could not be started, the child's exception.
            void ThrowIfChildException () const { Sudo.ThrowIfChildException(); }

            pid_t GetId () const { return Sudo.GetId(); }

            // Whether sudo has ended and was reaped here.
            bool IsReaped () const { return Sudo.IsReaped(); }

            // The pipes to the program sudo ran, blocking, for the elevated service's requests.
            std::unique_ptr<Pipe> TakeRequestPipe () { return Sudo.TakeInputPipe(); }
            std::unique_ptr<Pipe> TakeResponsePipe () { return Sudo.TakeOutputPipe(); }

        private:
            void Transfer (int timeLimit)
            {
                try
                {
                    Sudo.Transfer (timeLimit);
                }
                catch (const TimeOut&)
                {
                }
            }

            SudoOutput Said;
            bool AwaitingReadyCode;
            size_t ReadyCodeRead;
            bool ReadyCodeWrong;
            const std::vector<std::string> Environment;
            ChildProcess Sudo;
        };

        // One sudo and the pipes to it, killed and reaped when dropped unless
        // it was reaped or handed on.
        class SudoRun
        {
        public:
            explicit SudoRun (const CoreServiceRequest& request) : Streams (request), Guard (Streams.GetId()), PasswordsSent (0) { }

            ~SudoRun ()
            {
                if (Streams.IsReaped())
                    Guard.Release();
            }

            SudoRun (const SudoRun&) = delete;
            SudoRun& operator= (const SudoRun&) = delete;

            SudoStreams Streams;
            ChildGuard Guard;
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
                    streams.CloseInput();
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
        streams.ThrowIfChildException();
        std::string messages = streams.TakeMessages();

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

        ElevatedService service;
        service.RequestPipe = streams.TakeRequestPipe();
        service.ResponsePipe = streams.TakeResponsePipe();
        if (!StringConverter::Trim (messages).empty())
            service.Messages = messages;
        return service;
    }
}
