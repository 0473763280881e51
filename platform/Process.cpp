#include "platform/Process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/ExceptionBoundary.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/FileStream.h"
#include "platform/MemoryStream.h"
#include "platform/Pipe.h"
#include "platform/PlatformExceptions.h"
#include "platform/Poller.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        const size_t MaxArguments = 31;
        const int PollingPeriod = 200;      // milliseconds
        const size_t ReadBlockSize = 4096;

        // The argument vector, built before the fork so that the child only
        // has to start the program; mutable copies, as the functor's argv is.
        class ArgumentVector
        {
        public:
            ArgumentVector (const std::string& processName, const std::list<std::string>& arguments, bool withProgramName)
            {
                if (withProgramName)
                    Texts.emplace_back (processName.begin(), processName.end());
                for (const std::string& argument : arguments)
                    Texts.emplace_back (argument.begin(), argument.end());

                for (std::vector<char>& text : Texts)
                {
                    text.push_back ('\0');
                    Pointers.push_back (text.data());
                }
                Pointers.push_back (nullptr);
            }

            int Count () const { return static_cast<int> (Texts.size()); }
            char** Get () { return Pointers.data(); }

        private:
            std::vector<std::vector<char> > Texts;
            std::vector<char*> Pointers;
        };

        // One pipe from the child and what has come through it.
        struct ChildOutput
        {
            int Descriptor;
            std::string Bytes;
        };

        void SetNonBlocking (int descriptor, const SourcePosition& position)
        {
            int flags = fcntl (descriptor, F_GETFL);
            if (flags == -1 || fcntl (descriptor, F_SETFL, flags | O_NONBLOCK) == -1)
                throw SystemException (position);
        }

        // Reads at most one block; false once the pipe has ended (or failed,
        // which ends it too).
        bool ReadBlock (ChildOutput& output, size_t limit = ReadBlockSize)
        {
            char block[ReadBlockSize];
            ssize_t count;
            do
                count = read (output.Descriptor, block, std::min (limit, ReadBlockSize));
            while (count == -1 && errno == EINTR);

            if (count > 0)
            {
                output.Bytes.append (block, static_cast<size_t> (count));
                return true;
            }

            return count == -1 && errno == EAGAIN;
        }

        // What the child left in the pipe when it ended; only what is there
        // now, since processes it started may hold the pipe open and go on.
        void CollectRemainder (ChildOutput& output)
        {
            int available = 0;
            if (ioctl (output.Descriptor, FIONREAD, &available) == -1)
                return;

            while (available > 0)
            {
                size_t before = output.Bytes.size();
                if (!ReadBlock (output, static_cast<size_t> (available)) || output.Bytes.size() == before)
                    return;

                available -= static_cast<int> (output.Bytes.size() - before);
            }
        }

        // Writes what the pipe takes now; true when the input is done: all
        // of it written, or the child no longer reads it (EPIPE).
        bool FeedInput (int descriptor, const Buffer& input, size_t& written, const SourcePosition& position)
        {
            while (written < input.Size())
            {
                ssize_t count = write (descriptor, input.GetData() + written, input.Size() - written);
                if (count > 0)
                    written += static_cast<size_t> (count);
                else if (count == -1 && errno == EAGAIN)
                    return false;
                else if (count == -1 && errno == EPIPE)
                    return true;
                else if (!(count == -1 && errno == EINTR))
                    throw SystemException (position);
            }

            return true;
        }

        // True when the child has ended, its wait status then in `status`.
        bool WaitForChild (pid_t childId, bool block, int& status, const SourcePosition& position)
        {
            pid_t result;
            do
                result = waitpid (childId, &status, block ? 0 : WNOHANG);
            while (result == -1 && errno == EINTR);

            if (result == -1)
                throw SystemException (position);

            return result == childId;
        }

        // Puts the three descriptors on standard input, output and error. Any
        // of them that is itself 0, 1 or 2 (its owner had closed one of them)
        // first moves above them, so that no source is overwritten before its
        // turn and every dup2 clears close-on-exec on its result.
        void RedirectStandardDescriptors (std::array<int, 3> sources, const SourcePosition& position)
        {
            for (int& source : sources)
            {
                if (source <= STDERR_FILENO)
                {
                    source = fcntl (source, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
                    if (source == -1)
                        throw SystemException (position);
                }
            }

            for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target)
            {
                if (dup2 (sources[target], target) == -1)
                    throw SystemException (position);
            }
        }

        // In the child, inside a catch block: the caught exception, as an
        // Exception, goes serialised to the parent.
        void SendChildException (int descriptor, const SourcePosition& catchingPosition)
        {
            try
            {
                std::unique_ptr<Exception> failure (ExceptionBoundary::CaptureCurrent (catchingPosition));
                failure->Serialize (SharedPtr<Stream> (new FileStream (descriptor)));
            }
            catch (...)
            {
            }
        }
    }

    std::string Process::Execute (const std::string& processName, const std::list<std::string>& arguments,
        int timeOut, ProcessExecFunctor* execFunctor, const Buffer* inputData)
    {
        if (arguments.size() > MaxArguments)
            throw ParameterTooLarge (SRC_POS);

        ArgumentVector argumentVector (processName, arguments, execFunctor == nullptr);
        Pipe inputPipe;
        Pipe outputPipe;
        Pipe errorPipe;
        Pipe exceptionPipe;

        pid_t childId = fork();
        if (childId == -1)
            throw SystemException (SRC_POS);

        if (childId == 0)
        {
            // The child never returns into the caller's code.
            try
            {
                int standardInput;
                if (inputData)
                {
                    standardInput = inputPipe.GetReadFD();
                }
                else
                {
                    inputPipe.Close();
                    standardInput = open ("/dev/null", O_RDONLY | O_CLOEXEC);
                    if (standardInput == -1)
                        throw SystemException (SRC_POS, std::string ("/dev/null"));
                }

                RedirectStandardDescriptors ({ standardInput, outputPipe.GetWriteFD(), errorPipe.GetWriteFD() }, SRC_POS);
                exceptionPipe.GetWriteFD();

                if (execFunctor)
                {
                    (*execFunctor) (argumentVector.Count(), argumentVector.Get());
                    _exit (1);
                }

                // Ignoring SIGPIPE is this program's own choice, which exec would pass on.
                signal (SIGPIPE, SIG_DFL);
                execvp (processName.c_str(), argumentVector.Get());
                throw SystemException (SRC_POS, processName);
            }
            catch (...)
            {
                SendChildException (exceptionPipe.GetWriteFD(), SRC_POS);
            }
            _exit (1);
        }

        ChildOutput output { outputPipe.GetReadFD(), std::string() };
        ChildOutput errorOutput { errorPipe.GetReadFD(), std::string() };
        ChildOutput exceptionOutput { exceptionPipe.GetReadFD(), std::string() };
        std::array<ChildOutput*, 3> childOutputs {{ &output, &errorOutput, &exceptionOutput }};

        SetNonBlocking (output.Descriptor, SRC_POS);
        SetNonBlocking (errorOutput.Descriptor, SRC_POS);
        SetNonBlocking (exceptionOutput.Descriptor, SRC_POS);
        Poller poller (output.Descriptor, errorOutput.Descriptor, exceptionOutput.Descriptor);

        // The input is fed as the child takes it, between reads of its
        // output: a child that answers before it has read everything would
        // otherwise block both processes.
        int inputDescriptor = -1;
        size_t inputWritten = 0;
        if (inputData && inputData->Size() > 0)
        {
            inputDescriptor = inputPipe.GetWriteFD();
            SetNonBlocking (inputDescriptor, SRC_POS);
            poller.AddWriteDescriptor (inputDescriptor);
        }
        else
        {
            inputPipe.Close();
        }

        int status = 0;
        int idleTime = 0;
        while (true)
        {
            // Every pipe has ended, so nothing but the end of the child can come.
            if (poller.IsEmpty() && timeOut < 0)
            {
                WaitForChild (childId, true, status, SRC_POS);
                break;
            }

            std::list<int> ready;
            try
            {
                ready = poller.WaitForData (PollingPeriod);
            }
            catch (TimeOut&)
            {
                idleTime += PollingPeriod;
                if (timeOut >= 0 && idleTime >= timeOut)
                    throw;
            }

            for (int descriptor : ready)
            {
                if (descriptor == inputDescriptor)
                {
                    if (FeedInput (inputDescriptor, *inputData, inputWritten, SRC_POS))
                    {
                        poller.RemoveDescriptor (inputDescriptor);
                        inputPipe.Close();
                        inputDescriptor = -1;
                    }
                    continue;
                }

                for (ChildOutput* childOutput : childOutputs)
                {
                    if (childOutput->Descriptor == descriptor && !ReadBlock (*childOutput))
                        poller.RemoveDescriptor (descriptor);
                }
            }

            if (WaitForChild (childId, false, status, SRC_POS))
                break;
        }

        for (ChildOutput* childOutput : childOutputs)
            CollectRemainder (*childOutput);

        // The child's own exception comes first; its exit status is then 1.
        if (!exceptionOutput.Bytes.empty())
        {
            std::unique_ptr<Serializable> received;
            try
            {
                ConstBufferPtr bytes (reinterpret_cast<const byte*> (exceptionOutput.Bytes.data()), exceptionOutput.Bytes.size());
                received.reset (Serializable::DeserializeNew (SharedPtr<Stream> (new MemoryStream (bytes))));
            }
            catch (...)
            {
            }

            if (received)
                ExceptionBoundary::ThrowIfException (*received);
        }

        int exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 1;
        if (exitCode != 0)
            throw ExecutedProcessFailed (SRC_POS, processName, exitCode, errorOutput.Bytes);

        return output.Bytes;
    }

    void Process::CloseDescriptorsExcept (std::vector<int> kept, const SourcePosition& position)
    {
        std::sort (kept.begin(), kept.end());

        unsigned int first = 0;
        for (int descriptor : kept)
        {
            if (descriptor < 0 || static_cast<unsigned int> (descriptor) < first)
                continue;

            if (static_cast<unsigned int> (descriptor) > first && close_range (first, static_cast<unsigned int> (descriptor) - 1, 0) == -1)
                throw SystemException (position);

            first = static_cast<unsigned int> (descriptor) + 1;
        }

        if (close_range (first, ~0U, 0) == -1)
            throw SystemException (position);
    }
}
