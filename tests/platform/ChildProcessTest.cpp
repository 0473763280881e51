#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Keeps what comes, each stream whole, taking at most ReadLimit
        // bytes of the standard output at a time.
        struct Kept : ChildProcess::Receiver
        {
            void Receive (ChildProcess::Stream stream, const char* data, size_t size) override
            {
                (stream == ChildProcess::Stream::Output ? Output : Error).append (data, size);
                ++Reads;
            }

            size_t GetReadLimit (ChildProcess::Stream stream) const override
            {
                return stream == ChildProcess::Stream::Output ? OutputReadLimit : ChildProcess::ReadBlockSize;
            }

            std::string Output;
            std::string Error;
            size_t Reads = 0;
            size_t OutputReadLimit = ChildProcess::ReadBlockSize;
        };

        // Pumps until the condition holds or the child has ended.
        template <class Condition>
        void PumpUntil (ChildProcess& child, Condition condition)
        {
            while (!condition() && !child.HasEnded())
            {
                try
                {
                    child.Transfer (1000);
                }
                catch (const TimeOut&)
                {
                }
            }
        }

        std::string ReadLine (int descriptor)
        {
            std::string line;
            char character;
            while (read (descriptor, &character, 1) == 1 && character != '\n')
                line += character;
            return line;
        }
    }

    // A conversation: each answer comes before the next line is sent, on
    // the stream the child chose; then the caller talks through the pipes itself.
    TEST (ChildProcessTest, InputSentTurnByTurnIsAnsweredAndThePipesCanBeTakenOver)
    {
        Kept kept;
        ChildProcess child ("sh", { "-c", "read a; echo \"got $a\"; read b; echo \"got $b\" >&2; read c; echo \"then $c\"" }, kept, true, SRC_POS);

        child.Send (ConstBufferPtr (reinterpret_cast<const byte*> ("one\n"), 4), false);
        PumpUntil (child, [&] { return kept.Output == "got one\n"; });
        EXPECT_EQ ("got one\n", kept.Output);
        EXPECT_TRUE (child.IsInputOpen());

        child.Send (ConstBufferPtr (reinterpret_cast<const byte*> ("two\n"), 4), false);
        PumpUntil (child, [&] { return kept.Error == "got two\n"; });
        EXPECT_EQ ("got two\n", kept.Error);

        const std::unique_ptr<Pipe> input = child.TakeInputPipe();
        const std::unique_ptr<Pipe> output = child.TakeOutputPipe();
        ASSERT_EQ (6, write (input->GetWriteFD(), "three\n", 6));
        EXPECT_EQ ("then three", ReadLine (output->GetReadFD()));

        child.WaitForEnd();
        EXPECT_TRUE (WIFEXITED (child.GetWaitStatus()) && WEXITSTATUS (child.GetWaitStatus()) == 0);
        EXPECT_EQ ("got one\n", kept.Output);
    }

    // A receiver that takes one byte at a time leaves what follows in the
    // pipe for whoever takes it over (an elevated service's ready code
    // followed by its answers).
    TEST (ChildProcessTest, AReadLimitLeavesTheRestInThePipe)
    {
        Kept kept;
        kept.OutputReadLimit = 1;
        ChildProcess child ("sh", { "-c", "printf 'RCrest of it\\n'; read wait" }, kept, true, SRC_POS);

        PumpUntil (child, [&] { return kept.Output.size() >= 2; });
        EXPECT_EQ ("RC", kept.Output);
        EXPECT_EQ (2u, kept.Reads);

        const std::unique_ptr<Pipe> output = child.TakeOutputPipe();
        EXPECT_EQ ("rest of it", ReadLine (output->GetReadFD()));
        child.CloseInput();
        child.WaitForEnd();
    }
}
