// The program's place in the system: the search path it starts with, the
// creator of its application object, its own path and its settings files.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <wx/app.h>

#include "main/application/Application.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "tests/main/CommandLineFixture.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"

using namespace Varnholde;

namespace
{
    // Returns "(unset)" for a missing variable, so a failed comparison shows that PATH was removed
    // rather than reading through a null pointer.
    std::string EnvironmentValue (const char* name)
    {
        const char* value = getenv (name);
        return value ? value : "(unset)";
    }

    // An application object named as the program names itself, over a
    // home directory of the test's own.
    class SettingsDirectoryScope
    {
    public:
        // HOME points at the test's temporary directory; the tests expect the settings directory
        // there as ".Varnholde", which is what SettingsDirectory returns.
        SettingsDirectoryScope () : Home ("HOME", HomeDirectory.GetPath())
        {
            // The previous instance is saved for the destructor to restore. Program owns the new
            // object and deletes it only after the destructor body has put the old instance back,
            // because members are destroyed after that body.
            PreviousApplication = wxAppConsole::GetInstance();
            Program.reset (new wxAppConsole);
            Program->SetAppName (L"Varnholde");
            wxAppConsole::SetInstance (Program.get());
        }

        ~SettingsDirectoryScope ()
        {
            wxAppConsole::SetInstance (PreviousApplication);
        }

        std::string SettingsDirectory () const { return HomeDirectory / ".Varnholde"; }

    private:
        // Declared before Home because members are built in declaration order and Home's
        // initializer reads this path; they are destroyed in the reverse order, so Home goes
        // before the directory.
        TemporaryDirectory HomeDirectory;
        EnvironmentVariable Home;
        std::unique_ptr<wxAppConsole> Program;
        wxAppConsole* PreviousApplication;
    };

    // Each test of this fixture gets its own home and application object, so "--load-preferences"
    // reads only the files that test wrote.
    class ApplicationCommandLineTest : public CommandLineFixture
    {
    protected:
        SettingsDirectoryScope Settings;
    };
}

TEST (ApplicationTest, SearchPathStartsWithTheAdministratorDirectories)
{
    // PATH is removed when Set is false and set to Previous otherwise. The four administrator
    // directories always come first: an unset PATH gets them alone, an empty one leaves a trailing
    // colon, and directories already present are kept as duplicates rather than merged.
    const struct
    {
        bool Set;
        const char* Previous;
        const char* Expected;
    } cases[] =
    {
        { false, "", "/usr/sbin:/sbin:/usr/bin:/bin" },
        { true, "/opt/tools", "/usr/sbin:/sbin:/usr/bin:/bin:/opt/tools" },
        { true, "", "/usr/sbin:/sbin:/usr/bin:/bin:" },
        { true, "/usr/bin:/bin", "/usr/sbin:/sbin:/usr/bin:/bin:/usr/bin:/bin" }
    };

    for (const auto& c : cases)
    {
        // Held through a pointer so that either constructor can be chosen; the object is released
        // at the end of each round.
        std::unique_ptr<EnvironmentVariable> path (c.Set ? new EnvironmentVariable ("PATH", c.Previous) : new EnvironmentVariable ("PATH"));
        Application::PrefixSearchPath();
        EXPECT_EQ (c.Expected, EnvironmentValue ("PATH"));
    }
}

TEST (ApplicationTest, InitializeInstallsTheCreatorOfTheConsoleInterfaceOnly)
{
    // The cast produces a type other than Text; the call must throw ParameterIncorrect from
    // Initialize and install no initializer.
    EXPECT_THROW_AT (Application::Initialize (static_cast<UserInterfaceType::Enum> (1)), ParameterIncorrect,
        "Varnholde::Application::Initialize");
    EXPECT_EQ (nullptr, wxAppConsole::GetInitializerFunction());

    Application::Initialize (UserInterfaceType::Text);
    EXPECT_EQ (&Application::CreateUserInterface, wxAppConsole::GetInitializerFunction());
    // Cleared so that later tests again start with no initializer, as the first check in this test
    // requires.
    wxAppConsole::SetInitializerFunction (nullptr);
}

TEST (ApplicationTest, ProgramPathIsTheRunningExecutable)
{
    // Zero-filled, and readlink is given one byte less than the buffer because it does not
    // terminate the string; that last byte stays zero.
    char executable[PATH_MAX] = {};
    ASSERT_GT (readlink ("/proc/self/exe", executable, sizeof (executable) - 1), 0);
    const std::string path (executable);

    EXPECT_EQ (path, std::string (Application::GetProgramPath()));
    // The directory is the path up to its last slash: "/a/b/prog" gives "/a/b".
    EXPECT_EQ (path.substr (0, path.rfind ('/')), std::string (Application::GetProgramDirectory()));
}

TEST (ApplicationTest, SettingsDirectoryIsMadePrivateWhenAsked)
{
    SettingsDirectoryScope settings;
    const std::string expected = settings.SettingsDirectory() + "/Configuration.xml";
    struct stat status;

    EXPECT_EQ (expected, std::string (Application::GetSettingsFilePath (L"Configuration.xml")));
    // Without the second argument the path is only computed; a failing stat shows the directory
    // was not created.
    EXPECT_NE (0, stat (settings.SettingsDirectory().c_str(), &status)) << "made without being asked";

    EXPECT_EQ (expected, std::string (Application::GetSettingsFilePath (L"Configuration.xml", true)));
    ASSERT_EQ (0, stat (settings.SettingsDirectory().c_str(), &status));
    EXPECT_TRUE (S_ISDIR (status.st_mode));
    // Only the permission bits are compared, masked with 07777; 0700 leaves the directory to its
    // owner alone.
    EXPECT_EQ (0700u, status.st_mode & 07777);

    // An existing directory is used as it is.
    ASSERT_EQ (0, chmod (settings.SettingsDirectory().c_str(), 0750));
    // After the chmod to 0750, a second request that asks for the directory leaves the mode at
    // 0750, so an existing directory is not given new permissions.
    EXPECT_EQ (settings.SettingsDirectory() + "/Favorite Volumes.xml", std::string (Application::GetSettingsFilePath (L"Favorite Volumes.xml", true)));
    ASSERT_EQ (0, stat (settings.SettingsDirectory().c_str(), &status));
    EXPECT_EQ (0750u, status.st_mode & 07777);
}

TEST (ApplicationTest, FileWhereTheSettingsDirectoryBelongsIsRefused)
{
    SettingsDirectoryScope settings;
    // A regular file takes the directory's name, so creating the directory fails; the exception
    // must carry EEXIST and name the directory as its subject.
    std::ofstream (settings.SettingsDirectory()) << "not a directory";

    EXPECT_THROW_EXACTLY (Application::GetSettingsFilePath (L"Configuration.xml", true), SystemException,
        EXPECT_EQ (EEXIST, caughtException.GetErrorCode());
        EXPECT_EQ (wxString (settings.SettingsDirectory()).ToStdWstring(), caughtException.GetSubject()));
}

TEST_F (ApplicationCommandLineTest, LoadedPreferencesAreTheMountOptionsLaterOptionsOverride)
{
    ASSERT_EQ (0, mkdir (Settings.SettingsDirectory().c_str(), 0700));
    std::ofstream (Settings.SettingsDirectory() + "/Configuration.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Varnholde>\n\t<configuration>\n"
        << "\t\t<config key=\"MountVolumesReadOnly\">1</config>\n"
        << "\t\t<config key=\"NoKernelCrypto\">0</config>\n"
        << "\t\t<config key=\"PreserveTimestamps\">0</config>\n"
        << "\t</configuration>\n</Varnholde>\n";

    // The saved values reach the requested options: read-only protection, and NoKernelCrypto false
    // where a parse without "--load-preferences" gives true, as the last check shows. Read-only
    // also becomes the default for later mounts.
    std::unique_ptr<CommandLineInterface> commandLine = Parse ({ "--load-preferences", "--test" });
    EXPECT_EQ (VolumeProtection::ReadOnly, commandLine->RequestedMountOptions.Protection);
    EXPECT_FALSE (commandLine->RequestedMountOptions.NoKernelCrypto);
    EXPECT_FALSE (commandLine->RequestedMountOptions.PreserveTimestamps);
    EXPECT_EQ (VolumeProtection::ReadOnly, commandLine->Preferences.MountOptionDefaults.Protection);

    // Read-only, saved or given, is kept with a protection password.
    commandLine = Parse ({ "--load-preferences", "--test", "--protection-password=hidden" });
    EXPECT_EQ (VolumeProtection::ReadOnly, commandLine->RequestedMountOptions.Protection);

    // Without the option the saved preferences are not read.
    EXPECT_TRUE (Parse ({ "--test" })->RequestedMountOptions.NoKernelCrypto);
}

TEST_F (ApplicationCommandLineTest, DamagedSettingsAreReportedBeforeAnyOptionButNotForHelpOrVersion)
{
    ASSERT_EQ (0, mkdir (Settings.SettingsDirectory().c_str(), 0700));
    // The file is cut off inside an element, so it cannot be read as XML.
    std::ofstream (Settings.SettingsDirectory() + "/Configuration.xml") << "<Varnholde>\n<configuration>\n<config key=\"MountDirectory\">x\n";
    const std::wstring damaged = L"The settings file \"" + wxString (Settings.SettingsDirectory()).ToStdWstring()
        + L"/Configuration.xml\" is damaged and cannot be read. Correct or remove it.";

    // The damaged file is reported ahead of whatever else is wrong with the line, such as a bogus
    // mount option and slot. Only an unknown option is still rejected as an incorrect command
    // line.
    EXPECT_EQ (damaged, RejectionOf ({ "--load-preferences", "--test", "-m", "bogus", "--slot=0" }));
    EXPECT_EQ (damaged, RejectionOf ({ "--load-preferences", "-c", "-d" }));
    EXPECT_EQ (L"Incorrect command line specified.", RejectionOf ({ "--load-preferences", "--bogus" }));
    // Help and version are still parsed while the damaged file is present.
    EXPECT_EQ (CommandLineAction::ShowHelp, Parse ({ "--load-preferences", "--help" })->Action);
    EXPECT_EQ (CommandLineAction::ShowVersion, Parse ({ "--load-preferences", "--version" })->Action);
}
