// How the service process calls sudo, seen through a stand-in "sudo" found
// first on the search path: the arguments, what reaches its standard input,
// and how its exit status and messages become the elevation's result.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "core/service/CoreService.h"
#include "platform/SystemException.h"
#include "platform/Thread.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        // Tests how the service process calls sudo. Elevation gives access to CoreService's
        // StartElevated, and each test writes a shell script named sudo into a temporary directory
        // that the fixture puts first on PATH. The script records its arguments, each followed by
        // '|', and the first line of its standard input, then runs the test's own lines, which set
        // its error output and exit status. Each test compares the recorded files with the
        // exception StartElevated throws.
        struct Elevation : CoreService
        {
            static void Start (const CoreServiceRequest& request) { StartElevated (request); }
        };

        class CoreServiceSudoCallTest : public ::testing::Test
        {
        protected:
            // The temporary directory comes first on PATH, so its sudo is found before any system
            // one. /usr/bin and /bin stay on PATH so the script's commands still resolve.
            CoreServiceSudoCallTest () : SearchPath ("PATH", Directory.GetPath() + ":/usr/bin:/bin") { }

            // A stand-in that records its arguments and its input, then runs the given shell lines.
            void StandIn (const std::string& lines)
            {
                const std::string path = Directory / "sudo";
                // printf '%s|' writes each argument followed by '|', so an empty argument shows as
                // "||". IFS= read -r keeps the line's spaces and backslashes as they are.
                std::ofstream (path) << "#!/bin/sh\n"
                    << "printf '%s|' \"$@\" > '" << Directory / "arguments" << "'\n"
                    << "IFS= read -r line; printf '%s' \"$line\" > '" << Directory / "input" << "'\n"
                    << lines;
                // The execute bits let the script be started as a program.
                chmod (path.c_str(), 0755);
            }

            // What the stand-in recorded, waited for a little: a probe that
            // timed out does not wait for it to end.
            std::string Recorded (const std::string& name) const
            {
                // Checks up to 50 times, with Thread::Sleep (100) between checks, until the file
                // exists. A file that never appears reads as an empty string.
                for (int attempt = 0; attempt < 50 && access ((Directory / name).c_str(), F_OK) != 0; ++attempt)
                    Thread::Sleep (100);

                std::ifstream file (Directory / name);
                std::stringstream content;
                content << file.rdbuf();
                return content.str();
            }

            static CoreServiceRequest Request (bool probe)
            {
                CoreServiceRequest request;
                request.ApplicationExecutablePath = FilePath (L"/opt/vh/varnholde");
                request.FastElevation = probe;
                // The probe carries no password. The other request's password contains a space,
                // which would show as split arguments if it reached the command line.
                request.AdminPassword = probe ? "" : "admin password";
                return request;
            }

            TemporaryDirectory Directory;
            EnvironmentVariable SearchPath;
        };
    }

    TEST_F (CoreServiceSudoCallTest, ThePasswordGoesToStandardInputAndNeverIntoTheArguments)
    {
        StandIn ("echo 'Sorry, try again.' >&2; exit 1\n");

        EXPECT_THROW_EXACTLY (Elevation::Start (Request (false)), ElevationFailed,
            EXPECT_EQ ("sudo", caughtException.GetCommand());
            EXPECT_EQ (1, caughtException.GetExitCode());
            EXPECT_EQ ("Sorry, try again.\n", caughtException.GetErrorOutput()));

        // The empty argument after -p is the prompt. "--" ends sudo's options, so the program path
        // that follows can never be read as one.
        EXPECT_EQ ("-S|-p||--|/opt/vh/varnholde|--core-service|", Recorded ("arguments"));
        EXPECT_EQ ("admin password", Recorded ("input"));
    }

    TEST_F (CoreServiceSudoCallTest, TheProbeAsksSudoNotToPromptAndSendsNoPasswordLine)
    {
        StandIn ("exit 1\n");

        EXPECT_THROW_EXACTLY (Elevation::Start (Request (true)), ElevationFailed);
        // -n makes sudo fail instead of prompting, and the script recorded no input line.
        EXPECT_EQ ("-n|--|/opt/vh/varnholde|--core-service|", Recorded ("arguments"));
        EXPECT_EQ ("", Recorded ("input"));
    }

    TEST_F (CoreServiceSudoCallTest, ATerminalRequirementGetsItsHint)
    {
        StandIn ("echo 'sudo: sorry, you must have a tty to run sudo' >&2; exit 1\n");

        // 45 is the length of sudo's line with its newline; the hint appended after it makes up
        // the other 234 bytes.
        EXPECT_THROW_EXACTLY (Elevation::Start (Request (false)), ElevationFailed,
            EXPECT_EQ (0u, caughtException.GetErrorOutput().find ("sudo: sorry, you must have a tty to run sudo\n\nTo enable use of 'sudo'"));
            EXPECT_EQ (234u + 45u, caughtException.GetErrorOutput().size()));
    }

    TEST_F (CoreServiceSudoCallTest, WithoutSudoTheFailureToStartItComesBackAsItself)
    {
        // PATH holds only the temporary directory, and no script has been written there. Starting
        // sudo therefore fails with ENOENT, which arrives as a SystemException naming "sudo"
        // rather than as an ElevationFailed.
        EnvironmentVariable emptyPath ("PATH", Directory.GetPath());

        EXPECT_THROW_EXACTLY (Elevation::Start (Request (false)), SystemException,
            EXPECT_EQ (ENOENT, caughtException.GetErrorCode());
            EXPECT_EQ (L"sudo", caughtException.GetSubject()));
    }
}
