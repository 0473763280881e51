// The built program as its users and sudo start it: what it prints, the
// exit status it ends with, and the elevated core service it becomes with
// "--core-service".

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/service/CoreService.h"
#include "core/service/CoreServiceRequest.h"
#include "core/service/CoreServiceResponse.h"
#include "platform/Buffer.h"
#include "platform/ExceptionBoundary.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/FileStream.h"
#include "platform/Pipe.h"
#include "platform/Poller.h"
#include "platform/Process.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"

using namespace Varnholde;

namespace
{
    const int WaitMilliseconds = 20000;

    std::string ProgramPath ()
    {
        const char* binaryDirectory = std::getenv ("VARNHOLDE_BINARY_DIR");
        // The program is looked for in the directory that VARNHOLDE_BINARY_DIR names, or in the
        // current directory when that variable is unset.
        return std::string (binaryDirectory ? binaryDirectory : ".") + "/varnholde";
    }

    std::string ReadFile (const std::string& path)
    {
        // A file that cannot be opened reads as an empty string, which the help test's
        // ASSERT_FALSE catches.
        std::ifstream file (path, std::ios::binary);
        return std::string ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
    }

    struct ProgramRun
    {
        int64 ExitCode;
        std::string Output;         // standard output, of a successful run only
        std::string ErrorOutput;    // standard error, of a failed run only
    };

    // A normal return from Process::Execute gives exit code 0 and the standard output. A run
    // reported as ExecutedProcessFailed gives its own exit code and standard error, with Output
    // left empty.
    ProgramRun RunProgram (const std::list<std::string>& arguments)
    {
        try
        {
            return ProgramRun { 0, Process::Execute (ProgramPath(), arguments, WaitMilliseconds), std::string() };
        }
        catch (const ExecutedProcessFailed& e)
        {
            return ProgramRun { e.GetExitCode(), std::string(), e.GetErrorOutput() };
        }
    }

    // The program started as sudo starts it for the core service, with its
    // standard input and output on pipes of the test. Closing the input
    // ends the serving process, also after a failed test.
    class ElevatedService
    {
    public:
        // The descriptors and StarterStatus start at -1. If fork fails, the constructor returns
        // with StarterStatus still -1, and the test's ASSERT_EQ (0, StarterStatus) stops there.
        ElevatedService () : InputFD (-1), OutputFD (-1), StarterStatus (-1)
        {
            const std::string program = ProgramPath();
            const pid_t pid = fork();
            if (pid == 0)
            {
                // In the child, the test's pipe ends become standard input and output before exec.
                // If execl fails, the child ends with 127, which the parent then reports as
                // StarterStatus.
                dup2 (Input.GetReadFD(), STDIN_FILENO);
                dup2 (Output.GetWriteFD(), STDOUT_FILENO);
                execl (program.c_str(), "varnholde", "--core-service", static_cast<char*> (nullptr));
                _exit (127);
            }
            if (pid == -1)
                return;

            // The parent writes requests into Input's write end and reads replies from Output's
            // read end.
            InputFD = Input.GetWriteFD();
            OutputFD = Output.GetReadFD();

            // The process sudo started returns at once; its child serves.
            for (int waited = 0; waited < WaitMilliseconds; waited += 50)
            {
                int status;
                // The starter is polled without blocking every 50 ms, at most 400 times within
                // 20000 ms. One still running after that is killed and reaped, and StarterStatus
                // stays -1.
                if (waitpid (pid, &status, WNOHANG) == pid)
                {
                    // A starter ended by a signal also counts as -1.
                    StarterStatus = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
                    return;
                }
                usleep (50 * 1000);
            }
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
        }

        ~ElevatedService ()
        {
            // Input is closed first, so the serving process sees end of file on its standard
            // input.
            Input.Close();
            Output.Close();
        }

        void SendBytes (const std::string& bytes)
        {
            // The bytes are written raw, with no serialization framing, unlike Send.
            FileStream (InputFD).Write (ConstBufferPtr (reinterpret_cast<const byte*> (bytes.data()), bytes.size()));
        }

        void Send (const Serializable& request)
        {
            request.Serialize (SharedPtr<Stream> (new FileStream (InputFD)));
        }

        std::string ReceiveBytes (size_t count)
        {
            // The string is sized to count beforehand so ReadCompleteBuffer can fill it in place
            // after waiting up to WaitMilliseconds for the first data.
            std::string bytes (count, '\0');
            Poller (OutputFD).WaitForData (WaitMilliseconds);
            FileStream (OutputFD).ReadCompleteBuffer (BufferPtr (reinterpret_cast<byte*> (&bytes[0]), count));
            return bytes;
        }

        std::unique_ptr<Serializable> Receive ()
        {
            Poller (OutputFD).WaitForData (WaitMilliseconds);
            std::unique_ptr<Serializable> reply (Serializable::DeserializeNew (SharedPtr<Stream> (new FileStream (OutputFD))));
            // Every reply passes through ExceptionBoundary::ThrowIfException before the caller's
            // dynamic_cast sees it.
            ExceptionBoundary::ThrowIfException (*reply);
            return reply;
        }

        // True when the serving process has closed its output.
        bool HasEnded ()
        {
            Poller (OutputFD).WaitForData (WaitMilliseconds);
            char byte;
            // Only a read of zero bytes counts as ended; a byte of data or a failed read gives
            // false.
            return read (OutputFD, &byte, 1) == 0;
        }

        Pipe Input;
        Pipe Output;
        int InputFD;
        int OutputFD;
        int StarterStatus;
    };
}

TEST (MainProgramTest, VersionPrintsTheVersionLine)
{
    const ProgramRun run = RunProgram ({ "--version" });
    EXPECT_EQ (0, run.ExitCode);
    // The whole line is compared, including its trailing newline.
    EXPECT_EQ ("Varnholde 1.3\n", run.Output);
}

TEST (MainProgramTest, HelpPrintsTwoEmptyLinesThenTheHelpText)
{
    // The expected text is read from the help data file in the source tree named by
    // VARNHOLDE_SOURCE_DIR.
    const std::string helpText = ReadFile (std::string (std::getenv ("VARNHOLDE_SOURCE_DIR")) + "/tests/main/commandline/data/CommandLineHelp.txt");
    ASSERT_FALSE (helpText.empty());

    // Both spellings must print the same output: two newlines, then the help text.
    for (const char* option : { "-h", "--help" })
    {
        const ProgramRun run = RunProgram ({ option });
        EXPECT_EQ (0, run.ExitCode) << option;
        EXPECT_EQ ("\n\n" + helpText, run.Output) << option;
    }

    // Each line of the help text must fit in 80 characters.
    std::istringstream lines (helpText);
    std::string line;
    while (std::getline (lines, line))
        EXPECT_LE (line.size(), 80u) << line;
}

TEST (MainProgramTest, RefusedCommandLineEndsWithStatusOne)
{
    const struct
    {
        std::list<std::string> Arguments;
        const char* Error;
    } cases[] =
    {
        { {}, "Usage: varnholde" },
        { { "--bogus" }, "Error: Incorrect command line specified.\n" },
        { { "--version", "--core-service" }, "Error: Incorrect command line specified.\n" },
        { { "-c", "-d" }, "Error: Only a single command can be specified at a time.\n" },
        { { "-m", "RO", "volume.img" }, "Error: -m, --mount-options does not accept \"RO\"; it accepts headerbak," },
        { { "--test", "--slot=65" }, "Error: --slot does not accept \"65\"; it accepts a number from 1 to 64.\n" },
        // An attached path that begins with "-" names a volume, not options (-l -t would list every volume).
        { { "--non-interactive", "--list=-t" }, "Error: No such volume is mounted.\n" }
    };

    // Each case needs exit status 1 and its Error text anywhere in standard error. Some texts are
    // only prefixes: "Usage: varnholde", and the mount-options one that stops before the list of
    // accepted values.
    for (const auto& c : cases)
    {
        const ProgramRun run = RunProgram (c.Arguments);
        EXPECT_EQ (1, run.ExitCode) << ::testing::PrintToString (c.Arguments);
        EXPECT_NE (std::string::npos, run.ErrorOutput.find (c.Error)) << run.ErrorOutput;
    }
}

TEST (MainProgramTest, ArgumentThatIsNoTextIsToldInWords)
{
    // The argument is a single byte that forms no character. Standard error must begin with the
    // locale message and contain no "Varnholde::" name.
    const ProgramRun run = RunProgram ({ "--test", "\xff" });
    EXPECT_EQ (1, run.ExitCode);
    EXPECT_EQ (0u, run.ErrorOutput.find ("Error: The command line holds text that is not valid in the current locale (")) << run.ErrorOutput;
    EXPECT_EQ (std::string::npos, run.ErrorOutput.find ("Varnholde::")) << run.ErrorOutput;
}

TEST (MainProgramTest, StartsUnderALocaleTheMachineLacks)
{
    EnvironmentVariable language ("LANG", "xx_YY.UTF-8");
    EnvironmentVariable all ("LC_ALL");
    EnvironmentVariable characterType ("LC_CTYPE");

    // Under that locale the program must still start and print its version line unchanged.
    const ProgramRun version = RunProgram ({ "--version" });
    EXPECT_EQ (0, version.ExitCode) << version.ErrorOutput;
    EXPECT_EQ ("Varnholde 1.3\n", version.Output);

    // Texts beyond ASCII still convert both ways.
    const ProgramRun refused = RunProgram ({ "--test", "-m", "r\xc3\xa9" });
    // The refused value must come back inside the message byte for byte.
    EXPECT_EQ (1, refused.ExitCode);
    EXPECT_NE (std::string::npos, refused.ErrorOutput.find ("Error: -m, --mount-options does not accept \"r\xc3\xa9\";")) << refused.ErrorOutput;
}

TEST (MainProgramTest, ElevatedServiceAnswersARequestAndEndsOnExit)
{
    TemporaryDirectory directory;
    const std::string file = directory / "volume.img";
    // The file holds 12345 bytes, which is the size the response must report.
    std::ofstream (file) << std::string (12345, 'v');

    ElevatedService service;
    // Status 0 means the process started with "--core-service" returned at once.
    ASSERT_EQ (0, service.StarterStatus);

    // What precedes the synchronisation code (a password line sudo left) is dropped.
    service.SendBytes (std::string ("left over\n") + std::string ("\x00\x11\x22", 3));
    // The service must answer with exactly the bytes of ElevatedServiceReadyCode before any
    // request is sent.
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (CoreService::ElevatedServiceReadyCode), sizeof (CoreService::ElevatedServiceReadyCode)),
        service.ReceiveBytes (sizeof (CoreService::ElevatedServiceReadyCode)));
    service.Send (GetDeviceSizeRequest (DevicePath (file)));
    std::unique_ptr<Serializable> reply = service.Receive();
    // A reply of any other type gives nullptr and stops the test.
    GetDeviceSizeResponse* size = dynamic_cast<GetDeviceSizeResponse*> (reply.get());
    ASSERT_NE (nullptr, size);
    EXPECT_EQ (12345u, size->Size);

    // After ExitRequest, the service must close its output within WaitMilliseconds.
    service.Send (ExitRequest());
    EXPECT_TRUE (service.HasEnded());
}
