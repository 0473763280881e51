// The mount step of the user interface over a core that finds the host in
// use a given number of times: the question, the second attempt without
// exclusive access, and the notices after a mount.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreLinux.h"
#include "main/texts/LanguageStrings.h"
#include "main/texts/UserInterfaceException.h"
#include "tests/main/ReplacedCore.h"
#include "tests/main/ScriptedInterface.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // In use for the first calls, then mounted; notes whether each call allowed shared access.
        class HostInUseCore : public CoreLinux
        {
        public:
            // Every call records whether shared access was allowed before deciding. Take
            // InUseCalls = 1: the first call sees 1 > 0 and throws, and the second sees 0 and
            // mounts.
            SharedPtr<VolumeInfo> MountVolume (MountOptions& options) override
            {
                SharedAccess.push_back (options.SharedAccessAllowed);
                if (InUseCalls-- > 0)
                    throw VolumeHostInUse (SRC_POS);

                // The returned volume carries only the path, which is enough for the interface to
                // report on.
                SharedPtr<VolumeInfo> volume (new VolumeInfo);
                volume->Path = *options.Path;
                return volume;
            }

            int InUseCalls = 0;
            std::vector<bool> SharedAccess;
        };

        class MountHostInUseTest : public ::testing::Test
        {
        protected:
            // The messages are loaded once per suite, since the expected texts come from them.
            static void SetUpTestSuite () { Messages.Load(); }

            // Scripted is declared before Replaced, so it is already set when Replaced is built
            // from it.
            MountHostInUseTest () : Scripted (new HostInUseCore), Replaced (Scripted) { }

            static MountOptions Options (const std::wstring& path)
            {
                MountOptions options;
                options.Path.Reset (new VolumePath (path));
                return options;
            }

            HostInUseCore* Scripted;
            ReplacedCore Replaced;
            ScriptedInterface Interface;
        };
    }

    TEST_F (MountHostInUseTest, HostInUseIsMountedSharedOnlyWhenTheUserAgrees)
    {
        // What the scripted interface records for the question: its prompt text and default
        // answer, the kind of message, then the warning.
        const std::string question = "question [no] warning: WARNING: The host file/device \"/v/a\" is already in use!\n\n";
        const std::string failedTwice = "Error: Cannot mount volume. The host file/device is already in use."
            " Attempt to mount without exclusive access failed as well.";

        struct Case
        {
            const char* Name;
            bool SharedAccessGiven;
            int InUseCalls;
            // Answers queued for the interface's yes/no questions; "shared from the start" has
            // none because it is never asked.
            std::deque<bool> Answers;
            bool Mounted;
            std::string ErrorText;          // of the ErrorMessage, when one is thrown; else UserAbort when not mounted
            // The SharedAccessAllowed value of each core call, in order. For example, "accepted"
            // is a first exclusive call and then a shared retry.
            std::vector<bool> SharedAccess;
            bool Asked;
        } const cases[] = {
            { "refused", false, 1, { false }, false, "", { false }, true },
            { "accepted", false, 1, { true }, true, "", { false, true }, true },
            { "accepted, still in use", false, 2, { true }, false, failedTwice, { false, true }, true },
            { "shared from the start", true, 1, {}, false, failedTwice, { true }, false },
        };
        for (const Case& c : cases)
        {
            Scripted->InUseCalls = c.InUseCalls;
            // The core and interface persist across cases, so their records and answers are reset
            // for each case.
            Scripted->SharedAccess.clear();
            Interface.Shown.clear();
            Interface.Answers = c.Answers;
            MountOptions options = Options (L"/v/a");
            options.SharedAccessAllowed = c.SharedAccessGiven;

            if (c.Mounted)
            {
                // The qualified call runs UserInterface's own MountVolume, bypassing any override
                // in the scripted interface.
                EXPECT_TRUE (Interface.UserInterface::MountVolume (options)) << c.Name;
            }
            else if (c.ErrorText.empty())
            {
                EXPECT_THROW (Interface.UserInterface::MountVolume (options), UserAbort) << c.Name;
            }
            else
            {
                try
                {
                    Interface.UserInterface::MountVolume (options);
                    ADD_FAILURE() << c.Name << ": mounted";
                }
                catch (const ErrorMessage& e)
                {
                    EXPECT_EQ (c.ErrorText, ScriptedInterface::Narrow (e.MessageText)) << c.Name;
                }
            }

            EXPECT_EQ (c.SharedAccess, Scripted->SharedAccess) << c.Name;
            // An ASSERT here ends the test, so Shown[0] below is read only when a message exists.
            ASSERT_EQ (c.Asked ? 1u : 0u, Interface.Shown.size()) << c.Name;
            if (c.Asked)
            {
                EXPECT_EQ (0u, Interface.Shown[0].find (question)) << c.Name << ": " << Interface.Shown[0];
                // 18 is the length of "Continue mounting?", so this checks that the recorded
                // message ends with it.
                EXPECT_EQ ("Continue mounting?", Interface.Shown[0].substr (Interface.Shown[0].size() - 18)) << c.Name;
            }
        }
    }

    TEST_F (MountHostInUseTest, ExecutableExtensionAndHiddenVolumeProtectionAreToldAfterTheMount)
    {
        // The upper-case ".EXE" extension is still warned of.
        MountOptions options = Options (L"/v/Setup.EXE");
        options.Protection = VolumeProtection::HiddenVolumeReadOnly;
        ASSERT_TRUE (Interface.UserInterface::MountVolume (options));

        ASSERT_EQ (2u, Interface.Shown.size());
        EXPECT_EQ (0u, Interface.Shown[0].find ("warning: WARNING: This container has a file extension that is used for executable files"))
            << Interface.Shown[0];
        EXPECT_EQ (0u, Interface.Shown[1].find ("info: The hidden volume is now protected against damage until the outer volume is dismounted."))
            << Interface.Shown[1];

        Interface.Shown.clear();
        // The last extension here is ".old" and no protection is asked for, so the mount shows
        // nothing.
        MountOptions plain = Options (L"/v/data.exe.old");
        ASSERT_TRUE (Interface.UserInterface::MountVolume (plain));
        EXPECT_EQ (std::vector<std::string>(), Interface.Shown);
    }
}
