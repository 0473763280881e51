// The service process's conversation with sudo, seen through a stand-in
// "sudo" found first on the search path: the arguments, what reaches its
// standard input, how sudo's prompt, messages and exit status and the
// elevated service's first words become the elevation's result.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "core/service/SudoConversation.h"
#include "platform/SystemException.h"
#include "platform/Thread.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/SudoStandInScript.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        const std::string AdminPassword = "admin password";

        // What a stand-in runs for the service: it reads the synchronisation
        // code, answers with the ready code and lives on until its input
        // ends. The shell would give a job in the background /dev/null for
        // its input, so it gets sudo's as descriptor 3.
        const std::string ServingService = "exec 3<&0; ( head -c 3 <&3 > /dev/null; printf '\\042\\021\\000'; exec cat <&3 > /dev/null ) & exit 0";

        // What sudo said on the way to the elevated service. The service is
        // dropped at once: the end of its input ends it.
        std::string Elevate (const CoreServiceRequest& request)
        {
            return SudoConversation::Elevate (request).Messages;
        }

        // What a stand-in shows before its prompt, as sudo may: a warning of
        // its own, a lecture, a notice of PAM's (on the standard output); and
        // a prompt that comes in two pieces.
        const struct
        {
            const char* Name;
            const char* Preamble;
            const char* Said;
        } SudoPreambles[] = {
            { "a warning", "echo 'sudo: unable to resolve host nowhere: Name or service not known' >&2",
                "sudo: unable to resolve host nowhere: Name or service not known\n" },
            { "a lecture", "printf '\\nWe trust you have received the usual lecture.\\n\\n    #1) Think before you type.\\n\\n' >&2",
                "\nWe trust you have received the usual lecture.\n\n    #1) Think before you type.\n\n" },
            { "a notice on the standard output", "echo 'Your password will expire in 3 days.'",
                "Your password will expire in 3 days.\n" },
            { "a prompt in two pieces", "show_prompt () { printf '%.5s' \"$1\" >&2; sleep 0.2; printf '%s' \"${1#?????}\" >&2; }", "" },
        };

        class SudoConversationTest : public ::testing::Test
        {
        protected:
            SudoConversationTest () : SearchPath ("PATH", Directory.GetPath() + ":/usr/bin:/bin") { }
            // No sudo that waits for another password outlives the test.
            ~SudoConversationTest () override { SudoConversation::EndUnfinished(); }

            void Install (const std::string& script)
            {
                const std::string path = Directory / "sudo";
                std::ofstream (path) << script;
                chmod (path.c_str(), 0755);
            }

            // A stand-in that records its arguments, then runs the given shell lines.
            void StandIn (const std::string& lines)
            {
                Install ("#!/bin/sh\nprintf '%s|' \"$@\" > '" + Directory / "arguments" + "'\n" + lines);
            }

            // A stand-in that shows the prompt of its "-p", if any, records
            // the line it reads, then runs the given shell lines.
            void RecordingStandIn (const std::string& lines)
            {
                StandIn ("[ \"$2\" = -p ] && printf '%s' \"$3\" >&2\n"
                    "IFS= read -r line; printf '%s' \"$line\" > '" + Directory / "input" + "'\n" + lines);
            }

            // What the stand-in recorded, waited for a little: a probe that
            // timed out does not wait for it to end.
            std::string Recorded (const std::string& name) const
            {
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
                request.AdminPassword = probe ? "" : AdminPassword;
                return request;
            }

            TemporaryDirectory Directory;
            EnvironmentVariable SearchPath;
        };
    }

    TEST_F (SudoConversationTest, ThePasswordGoesToStandardInputAndNeverIntoTheArguments)
    {
        RecordingStandIn ("echo 'Sorry, try again.' >&2; exit 1\n");

        // It ended by itself after the password: no other one is asked.
        EXPECT_THROW_EXACTLY (Elevate (Request (false)), ElevationRefused,
            EXPECT_EQ ("sudo", caughtException.GetCommand());
            EXPECT_EQ (1, caughtException.GetExitCode());
            EXPECT_EQ ("Sorry, try again.\n", caughtException.GetErrorOutput()));

        EXPECT_EQ ("-S|-p|<varnholde:sudo-password-prompt>|--|/opt/vh/varnholde|--core-service|", Recorded ("arguments"));
        EXPECT_EQ (AdminPassword, Recorded ("input"));
    }

    TEST_F (SudoConversationTest, TheProbeAsksSudoNotToPromptAndSendsNoPasswordLine)
    {
        // Like sudo -n, it waits for no input: it takes what has come by the time it answers.
        StandIn ("sleep 0.5; dd iflag=nonblock of='" + Directory / "input" + "' 2> /dev/null\n"
            "echo 'sudo: a password is required' >&2; exit 1\n");

        EXPECT_THROW_EXACTLY (Elevate (Request (true)), ElevationFailed);
        EXPECT_EQ ("-n|--|/opt/vh/varnholde|--core-service|", Recorded ("arguments"));
        EXPECT_EQ ("", Recorded ("input"));
    }

    TEST_F (SudoConversationTest, ATerminalRequirementGetsItsHint)
    {
        RecordingStandIn ("echo 'sudo: sorry, you must have a tty to run sudo' >&2; exit 1\n");

        EXPECT_THROW_EXACTLY (Elevate (Request (false)), ElevationRefused,
            EXPECT_EQ (0u, caughtException.GetErrorOutput().find ("sudo: sorry, you must have a tty to run sudo\n\nTo enable use of 'sudo'"));
            EXPECT_EQ (234u + 45u, caughtException.GetErrorOutput().size()));
    }

    TEST_F (SudoConversationTest, WithoutSudoTheFailureToStartItComesBackAsItself)
    {
        EnvironmentVariable emptyPath ("PATH", Directory.GetPath());

        EXPECT_THROW_EXACTLY (Elevate (Request (false)), SystemException,
            EXPECT_EQ (ENOENT, caughtException.GetErrorCode());
            EXPECT_EQ (L"sudo", caughtException.GetSubject()));
    }

    // Whatever sudo says around its prompt, the prompt alone tells when it
    // wants the password, and a second prompt that the password was wrong.
    TEST_F (SudoConversationTest, WhatSudoSaysBeforeItsPromptIsPassedOnAndThePasswordStillDecides)
    {
        // For the service: it records the first bytes it reads, answers with
        // the ready code and lives on. The shell would give a job in the
        // background /dev/null for its input, so it gets sudo's as descriptor 3.
        const std::string forkService = "exec 3<&0; ( head -c 3 <&3 | od -An -tx1 > '" + Directory / "service-input" + "'; "
            "printf '\\042\\021\\000'; exec cat <&3 > /dev/null ) & exit 0";

        for (const auto& preamble : SudoPreambles)
        {
            SCOPED_TRACE (preamble.Name);
            Install (SudoStandInScript (preamble.Preamble, AdminPassword, forkService));

            CoreServiceRequest right = Request (false);
            EXPECT_EQ (preamble.Said, Elevate (right));
            // The service read the synchronisation code first: no password line was left for it.
            EXPECT_EQ (" 00 11 22\n", Recorded ("service-input"));
            unlink ((Directory / "service-input").c_str());

            CoreServiceRequest wrong = Request (false);
            wrong.AdminPassword = "not the password";
            EXPECT_THROW_EXACTLY (Elevate (wrong), ElevationFailed,
                EXPECT_EQ (1, caughtException.GetExitCode());
                EXPECT_EQ (std::string (preamble.Said) + "Sorry, try again.\n", caughtException.GetErrorOutput()));
            SudoConversation::EndUnfinished();
        }
    }

    // A refused password leaves sudo asking for the next one, which the next
    // request brings to that same sudo: it counts the tries, and its own
    // limit ends the elevation for good with its words.
    TEST_F (SudoConversationTest, AfterAWrongPasswordTheSameSudoTakesTheNextUpToItsOwnLimit)
    {
        const std::string startsCounted = "echo started >> '" + Directory / "starts" + "'";
        Install (SudoStandInScript (startsCounted, AdminPassword, ServingService));

        CoreServiceRequest wrong = Request (false);
        wrong.AdminPassword = "not the password";
        for (int attempt = 1; attempt <= 2; ++attempt)
        {
            EXPECT_THROW_EXACTLY (Elevate (wrong), ElevationFailed,
                EXPECT_EQ ("Sorry, try again.\n", caughtException.GetErrorOutput()));
        }
        EXPECT_THROW_EXACTLY (Elevate (wrong), ElevationRefused,
            EXPECT_EQ ("sudo: 3 incorrect password attempts\n", caughtException.GetErrorOutput()));
        EXPECT_EQ ("started\n", Recorded ("starts"));

        // Refused for good, the next password goes to a new sudo; after a
        // wrong one the right one elevates, through the same sudo.
        EXPECT_THROW (Elevate (wrong), ElevationFailed);
        EXPECT_EQ ("", Elevate (Request (false)));
        EXPECT_EQ ("started\nstarted\n", Recorded ("starts"));
    }

    TEST_F (SudoConversationTest, APasswordLongerThanThePipeHoldsArrivesWhole)
    {
        StandIn ("printf '%s' \"$3\" >&2\n"
            "IFS= read -r line; printf '%s' \"$line\" | wc -c > '" + Directory / "input" + "'\n"
            "echo 'Sorry, try again.' >&2; exit 1\n");

        CoreServiceRequest request = Request (false);
        request.AdminPassword.assign (256 * 1024, 'p');
        EXPECT_THROW (Elevate (request), ElevationFailed);
        EXPECT_EQ (std::to_string (256 * 1024) + "\n", Recorded ("input"));
    }

    TEST_F (SudoConversationTest, ASudoThatSucceedsWithoutStartingTheServiceIsElevationFailed)
    {
        StandIn ("echo 'sudo: a notice' >&2; exit 0\n");

        EXPECT_THROW_EXACTLY (Elevate (Request (true)), ElevationFailed,
            EXPECT_EQ (0, caughtException.GetExitCode());
            EXPECT_EQ ("sudo: a notice\n", caughtException.GetErrorOutput()));
    }

    // How sudo's end becomes the elevation's result: a probe is never
    // refused for good, since a password may still elevate; what sudo says
    // is passed on up to a size.
    TEST_F (SudoConversationTest, SudosEndIsARefusalOnlyWhereAnotherPasswordCannotHelp)
    {
        const struct
        {
            const char* Name;
            bool Probe;
            const char* Lines;
            bool Refused;
            std::string Said;
        } Ends[] = {
            { "a probe that needs a password", true, "echo 'sudo: a password is required' >&2; exit 1", false,
                "sudo: a password is required\n" },
            { "a probe that prompts all the same", true,
                "printf '%s' '<varnholde:sudo-password-prompt>' >&2\n"
                "IFS= read -r line || { echo 'sudo: no password was provided' >&2; exit 1; }\nexit 0", false,
                "sudo: no password was provided\n" },
            { "a sudo that a signal ends", false, "echo 'sudo: ended' >&2; kill -KILL $$", true, "sudo: ended\nsudo was ended by signal 9 (SIGKILL)." },
            { "a sudo that says a megabyte", false, "head -c 1048576 /dev/zero | tr '\\0' x >&2; exit 1", true,
                std::string (64 * 1024, 'x') },
        };

        for (const auto& end : Ends)
        {
            SCOPED_TRACE (end.Name);
            StandIn (end.Lines);

            try
            {
                Elevate (Request (end.Probe));
                ADD_FAILURE() << "elevated";
            }
            catch (const ElevationFailed& failure)
            {
                EXPECT_EQ (end.Refused, dynamic_cast<const ElevationRefused*> (&failure) != nullptr);
                EXPECT_EQ ("sudo", failure.GetCommand());
                EXPECT_EQ (1, failure.GetExitCode());
                EXPECT_EQ (end.Said, failure.GetErrorOutput());
            }
        }
    }

    // The probe's sudo decides by its own answer, however long it takes:
    // only its "a password is required" is a question for a password; a
    // sudo that a signal or another error ended is told as such.
    TEST_F (SudoConversationTest, TheProbeIsToldWhatSudoAnsweredNotWhatTheClockSays)
    {
        const struct
        {
            const char* Name;
            std::string Preamble;
            bool Elevated;
            bool Refused;
            std::string Said;
        } Probes[] = {
            { "a slow sudo that needs no password", "[ \"$1\" = -n ] && { sleep 3; " + ServingService + "; }", true, false, "" },
            { "a sudo that needs a password", "", false, false, "sudo: a password is required\n" },
            { "a sudo that a signal ends", "kill -SEGV $$", false, true, "sudo was ended by signal 11 (SIGSEGV)." },
            { "a sudo that fails otherwise", "echo 'sudo: unable to allocate memory' >&2; exit 2", false, true,
                "sudo: unable to allocate memory\nsudo ended with exit status 2." },
        };

        for (const auto& probe : Probes)
        {
            SCOPED_TRACE (probe.Name);
            Install (SudoStandInScript (probe.Preamble, AdminPassword, ServingService));

            try
            {
                EXPECT_EQ (probe.Said, Elevate (Request (true)));
                EXPECT_TRUE (probe.Elevated);
            }
            catch (const ElevationFailed& failure)
            {
                EXPECT_FALSE (probe.Elevated);
                EXPECT_EQ (probe.Refused, dynamic_cast<const ElevationRefused*> (&failure) != nullptr);
                EXPECT_EQ (probe.Said, failure.GetErrorOutput());
            }
        }
    }

    // The probe reads sudo's answer in sudo's own words; the user's
    // characters' locale still reaches the program that sudo runs.
    TEST_F (SudoConversationTest, TheProbesSudoSpeaksUntranslatedInTheUsersCharacters)
    {
        EnvironmentVariable allCategories ("LC_ALL", "de_DE.UTF-8");
        EnvironmentVariable messages ("LC_MESSAGES", "de_DE.UTF-8");
        StandIn ("echo \"${LC_ALL-unset}|$LC_CTYPE|$LC_MESSAGES\" > '" + Directory / "locale" + "'\n"
            "echo 'sudo: a password is required' >&2; exit 1\n");

        EXPECT_THROW_EXACTLY (Elevate (Request (true)), ElevationFailed);
        EXPECT_EQ ("unset|de_DE.UTF-8|C\n", Recorded ("locale"));
    }

    TEST_F (SudoConversationTest, BlankWordsOfSudoAreNoMessage)
    {
        Install (SudoStandInScript ("printf '\\n  \\n'; printf '\\t\\n' >&2", AdminPassword, ServingService));

        EXPECT_EQ ("", Elevate (Request (false)));
    }
}
