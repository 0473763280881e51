#include "platform/Process.h"

#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>

#include "platform/ChildProcess.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        const size_t MaxArguments = 31;
        const int PollingPeriod = 200;      // milliseconds

        // Standard output and error, each kept whole.
        struct CollectedOutput : ChildProcess::Receiver
        {
            void Receive (ChildProcess::Stream stream, const char* data, size_t size) override
            {
                (stream == ChildProcess::Stream::Output ? Output : ErrorOutput).append (data, size);
            }

            std::string Output;
            std::string ErrorOutput;
        };
    }

    std::string Process::Execute (const std::string& processName, const std::list<std::string>& arguments,
        int timeOut, ProcessExecFunctor* execFunctor, const Buffer* inputData)
    {
        if (arguments.size() > MaxArguments)
            throw ParameterTooLarge (SRC_POS);

        CollectedOutput collected;
        ChildProcess child (processName, arguments, collected, inputData != nullptr, SRC_POS, execFunctor);

        // The input is fed as the child takes it, between reads of its
        // output: a child that answers before it has read everything would
        // otherwise block both processes.
        if (inputData)
            child.Send (*inputData, true);

        int idleTime = 0;
        while (true)
        {
            // Every pipe has ended, so nothing but the end of the child can come.
            if (!child.IsTransferring() && timeOut < 0)
            {
                child.WaitForEnd();
                break;
            }

            try
            {
                child.Transfer (PollingPeriod);
            }
            catch (TimeOut&)
            {
                idleTime += PollingPeriod;
                if (timeOut >= 0 && idleTime >= timeOut)
                    throw;
            }

            if (child.HasEnded())
                break;
        }

        child.CollectRemainder();

        // The child's own exception comes first; its exit status is then 1.
        child.ThrowIfChildException();

        const int status = child.GetWaitStatus();
        const int exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 1;
        if (exitCode != 0)
            throw ExecutedProcessFailed (SRC_POS, processName, exitCode, collected.ErrorOutput);

        return collected.Output;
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
