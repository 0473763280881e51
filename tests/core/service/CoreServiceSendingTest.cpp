// The sending side in the user's process: requests written to the service
// and answers read back, the fast-elevation probe, and the administrator
// password asked for after a failed elevation. The service is a scripted
// stand-in; a process without root is a child that gave it up.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Core.h"
#include "core/CoreExceptions.h"
#include "core/service/CoreService.h"
#include "core/service/CoreServiceResponse.h"
#include "platform/Event.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "tests/core/service/ScriptedService.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        // Tests the user-side sending path of the core service against a ScriptedService, which
        // records each request it receives and writes whatever reply the test's handler
        // serializes. The helpers below supply canned replies, a password callback that hands out
        // queued passwords, and a recorder of Core's warning events. RunWithoutRoot runs a test
        // body in a forked child that has dropped to uid and gid 65534, so Core takes its non-root
        // path with the fast-elevation probe. SetUp and TearDown reset ScriptedService's elevation
        // state and Core's password callback, because both outlive a single test. Device is the
        // path that every request names.
        const DevicePath Device (L"/dev/loop9");

        void AnswerSize (SharedPtr<Stream> reply) { GetDeviceSizeResponse (4096).Serialize (reply); }
        void AnswerElevationFailed (SharedPtr<Stream> reply) { ElevationFailed (SRC_POS, "sudo", 1, "sudo: 1 incorrect password attempt").Serialize (reply); }

        // Elevates with the password "right"; once elevated, requests come without one.
        void AnswerByPassword (const CoreServiceRequest& request, SharedPtr<Stream> reply)
        {
            // A probe always fails, and so does any non-empty password other than "right". An
            // empty password on a non-probe request is how requests look after elevation has
            // succeeded, so it gets the answer. Trace: the probe fails, "wrong" fails, "right"
            // answers 4096, and the next request, which carries no password, also answers 4096.
            if (request.FastElevation || (!request.AdminPassword.empty() && request.AdminPassword != "right"))
                AnswerElevationFailed (reply);
            else
                AnswerSize (reply);
        }

        // Types the passwords given, one per call, then refuses like a
        // non-interactive user interface.
        class TypedPasswords : public GetStringFunctor
        {
        public:
            // Calls counts every invocation, including the final refusal, so tests can check how
            // often Core prompted.
            explicit TypedPasswords (std::vector<std::string> passwords) : Passwords (passwords), Calls (0) { }
            void operator() (std::string& password) override
            {
                ++Calls;
                // Once the queue is empty, the call throws ElevationFailed instead of returning a
                // password. With { "wrong" }, the first call yields "wrong", the second throws,
                // and Calls ends at 2.
                if (Passwords.empty())
                    throw ElevationFailed (SRC_POS, "", 1, "");
                // Passwords are handed out front first: { "wrong", "right" } yields "wrong" and
                // then "right".
                password = Passwords.front();
                Passwords.erase (Passwords.begin());
            }

            std::vector<std::string> Passwords;
            int Calls;
        };

        // Connects to Core's WarningEvent for its whole lifetime. The destructor disconnects it so
        // the event never calls back into a destroyed recorder.
        class WarningRecorder
        {
        public:
            WarningRecorder () { Core->WarningEvent.Connect (EventConnector<WarningRecorder> (this, &WarningRecorder::OnWarning)); }
            ~WarningRecorder () { Core->WarningEvent.Disconnect (this); }
            void OnWarning (EventArgs& args)
            {
                // A reference dynamic_cast throws std::bad_cast if the event arguments are not
                // ExceptionEventArgs.
                const std::exception& warning = dynamic_cast<ExceptionEventArgs&> (args).ReportedException;
                // Stores the dynamic type name of each warning in arrival order, for comparison
                // with typeid (...).name() of the expected classes.
                Classes.push_back (typeid (warning).name());
                // Only ElevationWarning carries sudo's error output. It is appended, so the text
                // of several warnings runs together.
                if (const ElevationWarning* sudoSaid = dynamic_cast<const ElevationWarning*> (&warning))
                    SudoSaid += sudoSaid->GetErrorOutput();
            }

            std::vector<std::string> Classes;
            std::string SudoSaid;
        };

        // The body in a child that has given up root; a failure there fails the test.
        void RunWithoutRoot (const std::function<void ()>& body)
        {
            // The body runs in a forked child so that dropping privileges never touches the test
            // process. The parent learns the outcome only from the exit status.
            const pid_t pid = fork();
            ASSERT_NE (-1, pid);
            if (pid == 0)
            {
                // The group must be dropped before the user, because once setresuid leaves root
                // the process can no longer change its group. Exit status 2 marks a failure to
                // drop.
                if (setresgid (65534, 65534, 65534) != 0 || setresuid (65534, 65534, 65534) != 0)
                    _exit (2);
                try
                {
                    body();
                }
                catch (const std::exception& e)
                {
                    // An escaping exception becomes a failure recorded in the child, so it shows
                    // up in the exit status instead of unwinding into the forked copy of the test
                    // runner.
                    ADD_FAILURE() << "thrown: " << typeid (e).name() << " " << e.what();
                }
                // _exit skips the atexit handlers and static destructors inherited from the
                // parent. Failures recorded in the child reach the parent only as status 1.
                _exit (::testing::Test::HasFailure() ? 1 : 0);
            }

            int status = 0;
            ASSERT_EQ (pid, waitpid (pid, &status, 0));
            // A nonzero exit status, or death by a signal, fails the parent's test.
            EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "status " << status;
        }

        class CoreServiceSendingTest : public ::testing::Test
        {
        protected:
            void SetUp () override
            {
                // Resetting in both SetUp and TearDown keeps an elevation reached in one test from
                // carrying over into the next.
                ScriptedService::ForgetElevation();
                // The probe test expects this path in the request it sends while elevating. A
                // request sent as root carries an empty path instead.
                Core->SetApplicationExecutablePath (FilePath (L"/opt/vh/varnholde"));
            }

            void TearDown () override
            {
                // An empty SharedPtr removes the callback. Children forked by later tests inherit
                // the parent's Core, so without this a later test would see an earlier test's
                // callback.
                Core->SetAdminPasswordCallback (SharedPtr<GetStringFunctor>());
                ScriptedService::ForgetElevation();
            }
        };
    }

    TEST_F (CoreServiceSendingTest, RootSendsRequestsAsTheyAre)
    {
        // Running as root, the request goes out as it is: no elevation flags and no executable
        // path.
        ScriptedService service ([] (const CoreServiceRequest&, SharedPtr<Stream> reply) { AnswerSize (reply); });

        EXPECT_EQ (4096u, Core->GetDeviceSize (Device));

        const std::vector<SharedPtr<CoreServiceRequest> > requests = service.GetRequests();
        ASSERT_EQ (1u, requests.size());
        EXPECT_FALSE (requests[0]->ElevateUserPrivileges);
        EXPECT_FALSE (requests[0]->FastElevation);
        EXPECT_EQ (L"", static_cast<std::wstring> (requests[0]->ApplicationExecutablePath));
        // The reference dynamic_cast throws if the service received a request of another class,
        // which fails the test.
        EXPECT_EQ (L"/dev/loop9", static_cast<std::wstring> (dynamic_cast<GetDeviceSizeRequest&> (*requests[0]).Path));
    }

    TEST_F (CoreServiceSendingTest, AnswersComeBackAsTheirClassOrTheirException)
    {
        // Answers a size request with a serialized SystemException. Any other request gets
        // CheckFilesystemResponse, which does not match the sector-size request sent below.
        ScriptedService service ([] (const CoreServiceRequest& request, SharedPtr<Stream> reply) {
            if (dynamic_cast<const GetDeviceSizeRequest*> (&request))
            {
                // errno is set before the SystemException is built, and the GetErrorCode check
                // below expects ENOENT from it.
                errno = ENOENT;
                SystemException (SRC_POS, std::wstring (L"/dev/none")).Serialize (reply);
            }
            else
            {
                CheckFilesystemResponse().Serialize (reply);
            }
        });

        // The exception serialized by the service is rethrown in the user's process as its own
        // class, with its error code and subject intact.
        EXPECT_THROW_EXACTLY (Core->GetDeviceSize (Device), SystemException,
            EXPECT_EQ (ENOENT, caughtException.GetErrorCode());
            EXPECT_EQ (L"/dev/none", caughtException.GetSubject()));

        // A response of another request's class.
        EXPECT_THROW_EXACTLY (Core->GetDeviceSectorSize (Device), ParameterIncorrect,
            EXPECT_PRED_FORMAT2 (IsSourcePositionOf, caughtException.what(), "Varnholde::CoreService::GetResponse"));
    }

    // The streams are one: a request of one class must not take the answer
    // to another's sent at the same moment.
    TEST_F (CoreServiceSendingTest, RequestsOfTwoClassesFromTwoThreadsEachGetTheirOwnAnswer)
    {
        // Each request class has a distinct answer, 4096 for a size and 512 for a sector size, so
        // a reply that reaches the wrong caller shows up as a wrong value.
        ScriptedService service ([] (const CoreServiceRequest& request, SharedPtr<Stream> reply) {
            if (dynamic_cast<const GetDeviceSizeRequest*> (&request))
                AnswerSize (reply);
            else
                GetDeviceSectorSizeResponse (512).Serialize (reply);
        });

        const int rounds = 300;
        std::atomic<int> wrongAnswers (0);
        // Any exception also counts as a wrong answer, since a reply of the wrong class throws
        // ParameterIncorrect, as the previous test shows.
        const auto ask = [&wrongAnswers] (const std::function<bool ()>& answeredRight) {
            for (int i = 0; i < rounds; ++i)
            {
                try
                {
                    if (!answeredRight())
                        ++wrongAnswers;
                }
                catch (...)
                {
                    ++wrongAnswers;
                }
            }
        };

        // Sector-size requests go out from a second thread while the main thread sends size
        // requests, both over the same streams.
        std::thread sectorSizes (ask, [] { return Core->GetDeviceSectorSize (Device) == 512; });
        ask ([] { return Core->GetDeviceSize (Device) == 4096; });
        sectorSizes.join();

        EXPECT_EQ (0, wrongAnswers.load());
        // 2 × 300 = 600 requests confirms that none was lost or duplicated.
        EXPECT_EQ (size_t (2 * rounds), service.GetRequests().size());
    }

    TEST_F (CoreServiceSendingTest, ProbeThatSucceedsAsksNothingAndIsMadeOnce)
    {
        RunWithoutRoot ([] {
            ScriptedService service ([] (const CoreServiceRequest&, SharedPtr<Stream> reply) { AnswerSize (reply); });
            // The raw pointer is kept so Calls can be read later. The object stays alive because
            // Core holds the SharedPtr.
            TypedPasswords* passwords = new TypedPasswords ({});
            Core->SetAdminPasswordCallback (SharedPtr<GetStringFunctor> (passwords));

            EXPECT_EQ (4096u, Core->GetDeviceSize (Device));
            EXPECT_EQ (4096u, Core->GetDeviceSize (Device));

            const std::vector<SharedPtr<CoreServiceRequest> > requests = service.GetRequests();
            ASSERT_EQ (2u, requests.size());
            // The first request is the probe: elevated, with no password and the program's path.
            // It succeeds, so the second request is elevated without the probe flag and the
            // callback is never called.
            EXPECT_TRUE (requests[0]->ElevateUserPrivileges);
            EXPECT_TRUE (requests[0]->FastElevation);
            EXPECT_EQ ("", requests[0]->AdminPassword);
            EXPECT_EQ (L"/opt/vh/varnholde", static_cast<std::wstring> (requests[0]->ApplicationExecutablePath));
            EXPECT_TRUE (requests[1]->ElevateUserPrivileges);
            EXPECT_FALSE (requests[1]->FastElevation);
            EXPECT_EQ (0, passwords->Calls);
        });
    }

    TEST_F (CoreServiceSendingTest, FailedElevationAsksAgainAndWarnsOfEveryTypedPasswordThatFailed)
    {
        RunWithoutRoot ([] {
            ScriptedService service (AnswerByPassword);
            // Trace: the probe fails, "wrong" fails, and "right" succeeds. That gives three
            // requests and two calls to the callback.
            TypedPasswords* passwords = new TypedPasswords ({ "wrong", "right" });
            Core->SetAdminPasswordCallback (SharedPtr<GetStringFunctor> (passwords));
            WarningRecorder warnings;

            EXPECT_EQ (4096u, Core->GetDeviceSize (Device));

            const std::vector<SharedPtr<CoreServiceRequest> > requests = service.GetRequests();
            ASSERT_EQ (3u, requests.size());
            EXPECT_TRUE (requests[0]->FastElevation);
            EXPECT_EQ ("", requests[0]->AdminPassword);
            EXPECT_FALSE (requests[1]->FastElevation);
            EXPECT_EQ ("wrong", requests[1]->AdminPassword);
            EXPECT_EQ ("right", requests[2]->AdminPassword);
            EXPECT_EQ (2, passwords->Calls);
            // The probe's failure is no warning; the wrong password's is.
            EXPECT_EQ (std::vector<std::string> { typeid (ElevationFailed).name() }, warnings.Classes);

            // Elevated from now on: sent once, without a password.
            EXPECT_EQ (4096u, Core->GetDeviceSize (Device));
            // The fourth request is sent only once and carries no password, because the elevation
            // reached with "right" is still in force.
            EXPECT_EQ (4u, service.GetRequests().size());
            EXPECT_EQ ("", service.GetRequests().back()->AdminPassword);
        });
    }

    TEST_F (CoreServiceSendingTest, CallbackThatRefusesEndsTheRequestWithItsException)
    {
        RunWithoutRoot ([] {
            ScriptedService service (AnswerByPassword);
            TypedPasswords* passwords = new TypedPasswords ({ "wrong" });
            Core->SetAdminPasswordCallback (SharedPtr<GetStringFunctor> (passwords));

            // The probe fails, "wrong" fails, and then the callback throws on its second call.
            // That exception ends GetDeviceSize, so only two requests go out and no elevation is
            // recorded.
            EXPECT_THROW (Core->GetDeviceSize (Device), ElevationFailed);
            EXPECT_EQ (2, passwords->Calls);
            EXPECT_EQ (2u, service.GetRequests().size());
            EXPECT_FALSE (ScriptedService::IsElevationKnown());
        });
    }

    TEST_F (CoreServiceSendingTest, WithoutACallbackTheFailedElevationIsTheAnswer)
    {
        RunWithoutRoot ([] {
            ScriptedService service (AnswerByPassword);
            // With no callback, the probe's ElevationFailed is thrown straight to the caller after
            // one request.
            EXPECT_THROW (Core->GetDeviceSize (Device), ElevationFailed);
            EXPECT_EQ (1u, service.GetRequests().size());
        });
    }

    TEST_F (CoreServiceSendingTest, OtherFailureOfAnElevatedRequestLeavesTheNextOneAProbe)
    {
        RunWithoutRoot ([] {
            ScriptedService service ([] (const CoreServiceRequest&, SharedPtr<Stream> reply) {
                NotApplicable (SRC_POS).Serialize (reply);
            });

            // A failure that is not an elevation failure does not establish elevation, so the
            // second call probes again.
            EXPECT_THROW (Core->GetDeviceSize (Device), NotApplicable);
            EXPECT_THROW (Core->GetDeviceSize (Device), NotApplicable);

            const std::vector<SharedPtr<CoreServiceRequest> > requests = service.GetRequests();
            ASSERT_EQ (2u, requests.size());
            EXPECT_TRUE (requests[0]->FastElevation);
            EXPECT_TRUE (requests[1]->FastElevation);
        });
    }

    TEST_F (CoreServiceSendingTest, WhatSudoSaidAheadOfTheAnswerIsAWarningAndTheAnswerStillComes)
    {
        RunWithoutRoot ([] {
            ScriptedService service ([] (const CoreServiceRequest&, SharedPtr<Stream> reply) {
                // An ElevationWarning written ahead of the real reply is raised as a warning, and
                // reading continues to the 4096 answer.
                ElevationWarning (SRC_POS, "sudo", "sudo: unable to resolve host nowhere\n").Serialize (reply);
                AnswerSize (reply);
            });
            WarningRecorder warnings;

            EXPECT_EQ (4096u, Core->GetDeviceSize (Device));
            EXPECT_EQ (std::vector<std::string> { typeid (ElevationWarning).name() }, warnings.Classes);
            EXPECT_EQ ("sudo: unable to resolve host nowhere\n", warnings.SudoSaid);
        });
    }
}
