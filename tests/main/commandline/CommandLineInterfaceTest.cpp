// The command line as the program's start-up parses it: the declared
// entries, the one action, the single-command rule, the syntax errors of
// the parser and the parameters.

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/main/CommandLineFixture.h"

using namespace Varnholde;

namespace
{
    // One row of the option table as the usage shows it. ShortName is "" where the entry has none.
    // TakesValue decides both the "=<str>" in the entry's heading and which misuse the switch test
    // tries.
    struct Entry
    {
        const char* ShortName;
        const char* LongName;
        bool TakesValue;
        const char* Description;
    };

    // The entries in their declared order.
    const Entry Entries[] =
    {
        { "", "auto-mount", true, "Auto mount device-hosted/favorite volumes" },
        { "", "backup-headers", false, "Backup volume headers" },
        { "", "background-task", false, "Start Background Task" },
        { "C", "change", false, "Change password or keyfiles" },
        { "c", "create", false, "Create new volume" },
        { "", "create-keyfile", false, "Create new keyfile" },
        { "", "delete-token-keyfiles", false, "Delete security token keyfiles" },
        { "d", "dismount", false, "Dismount volume" },
        { "", "display-password", false, "Display password while typing" },
        { "", "encryption", true, "Encryption algorithm" },
        { "", "explore", false, "Open explorer window for mounted volume" },
        { "", "export-token-keyfile", false, "Export keyfile from security token" },
        { "", "filesystem", true, "Filesystem type" },
        { "f", "force", false, "Force mount/dismount/overwrite" },
        { "", "fs-options", true, "Filesystem mount options" },
        { "", "hash", true, "Hash algorithm" },
        { "h", "help", false, "Display detailed command line help" },
        { "", "import-token-keyfiles", false, "Import keyfiles to security token" },
        { "k", "keyfiles", true, "Keyfiles" },
        { "l", "list", false, "List mounted volumes" },
        { "", "list-token-keyfiles", false, "List security token keyfiles" },
        { "", "load-preferences", false, "Load user preferences" },
        { "", "mount", false, "Mount volume interactively" },
        { "m", "mount-options", true, "Varnholde volume mount options" },
        { "", "new-keyfiles", true, "New keyfiles" },
        { "", "new-password", true, "New password" },
        { "", "non-interactive", false, "Do not interact with user" },
        { "p", "password", true, "Password" },
        { "", "protect-hidden", true, "Protect hidden volume" },
        { "", "protection-keyfiles", true, "Keyfiles for protected hidden volume" },
        { "", "protection-password", true, "Password for protected hidden volume" },
        { "", "random-source", true, "Use file as source of random data" },
        { "", "restore-headers", false, "Restore volume headers" },
        { "", "save-preferences", false, "Save user preferences" },
        { "", "quick", false, "Enable quick format" },
        { "", "size", true, "Size in bytes" },
        { "", "slot", true, "Volume slot number" },
        { "", "test", false, "Test internal algorithms" },
        { "t", "text", false, "Use text user interface" },
        { "", "token-lib", true, "Security token library" },
        { "v", "verbose", false, "Enable verbose output" },
        { "", "version", false, "Display version information" },
        { "", "volume-properties", false, "Display volume properties" },
        { "", "volume-type", true, "Volume type" }
    };

    class CommandLineInterfaceTest : public CommandLineFixture { };
}

TEST_F (CommandLineInterfaceTest, UsageListsEveryEntryInDeclaredOrderWithItsDescription)
{
    // -h selects ShowHelp, and the usage the parser prints lands in the fixture's
    // ParserOutput.Text.
    ASSERT_EQ (CommandLineAction::ShowHelp, Parse ({ "-h" })->Action);
    const std::string usage = ParserOutput.Text.ToStdString();

    // position is the end of the first line. rfind from there only finds "[Volume path] [Mount
    // point]" if it starts within that first line.
    size_t position = usage.find ('\n');
    ASSERT_NE (std::string::npos, position);
    EXPECT_NE (std::string::npos, usage.rfind ("[Volume path] [Mount point]", position)) << usage;

    for (const Entry& entry : Entries)
    {
        // {"p", "password", true} gives "  -p, --password=<str>", and {"", "quick", false} gives "
        // --quick".
        std::string heading = std::string ("  ") + (*entry.ShortName ? std::string ("-") + entry.ShortName + ", " : "")
            + "--" + entry.LongName + (entry.TakesValue ? "=<str>" : "");
        // The heading must be followed by a space or a tab, so "--create" does not match the
        // "--create-keyfile" line. npos is the largest size_t, so min keeps whichever form comes
        // first and stays npos only when neither is found.
        const size_t found = usage.find ("\n" + heading + " ", position);
        const size_t foundAtTab = usage.find ("\n" + heading + "\t", position);
        const size_t line = std::min (found, foundAtTab);
        ASSERT_NE (std::string::npos, line) << heading << " missing or out of order in\n" << usage;

        // The line runs from after its leading newline to the next newline. From its first tab on,
        // it must be exactly "\t" and the description.
        const size_t lineEnd = usage.find ('\n', line + 1);
        const std::string text = usage.substr (line + 1, lineEnd - line - 1);
        EXPECT_EQ (std::string ("\t") + entry.Description, text.substr (text.find ('\t'))) << text;
        // The next search starts past this line, so an entry listed before the previous one is
        // reported as missing or out of order.
        position = line + 1;
    }
}

TEST_F (CommandLineInterfaceTest, SwitchesTakeNoValueAndOptionsRequireOne)
{
    for (const Entry& entry : Entries)
    {
        const std::string longName = std::string ("--") + entry.LongName;
        // A switch is tried with "=x" attached, and an option with nothing after it. Both are
        // syntax errors with the same message.
        const std::vector<std::string> wrongUse = entry.TakesValue ? std::vector<std::string> { longName }
            : std::vector<std::string> { longName + "=x" };

        EXPECT_EQ (L"Incorrect command line specified.", RejectionOf (wrongUse)) << longName;
    }
}

TEST_F (CommandLineInterfaceTest, EachCommandSelectsItsAction)
{
    const struct
    {
        std::vector<std::string> Arguments;
        CommandLineAction::Enum Action;
    } cases[] =
    {
        { {}, CommandLineAction::NoAction },
        { { "--auto-mount=devices" }, CommandLineAction::AutoMountDeviceVolumes },
        { { "--auto-mount=devices,favorites" }, CommandLineAction::AutoMountDeviceAndFavoriteVolumes },
        { { "--auto-mount=favorites,devices" }, CommandLineAction::AutoMountDeviceAndFavoriteVolumes },
        { { "--auto-mount=favorites,favorites" }, CommandLineAction::AutoMountFavoriteVolumes },
        { { "--backup-headers" }, CommandLineAction::BackupVolumeHeaders },
        { { "-C" }, CommandLineAction::ChangeVolumeCredentials },
        { { "--change" }, CommandLineAction::ChangeVolumeCredentials },
        { { "--create-keyfile" }, CommandLineAction::CreateNewKeyfile },
        { { "-c" }, CommandLineAction::CreateNewVolume },
        { { "--delete-token-keyfiles" }, CommandLineAction::DeleteTokenKeyfiles },
        { { "-d" }, CommandLineAction::DismountSelectedVolumes },
        { { "--version" }, CommandLineAction::ShowVersion },
        { { "--volume-properties" }, CommandLineAction::ShowVolumeProperties },
        { { "--export-token-keyfile" }, CommandLineAction::ExportTokenKeyfile },
        { { "--help" }, CommandLineAction::ShowHelp },
        { { "--import-token-keyfiles" }, CommandLineAction::ImportTokenKeyfiles },
        { { "--list-token-keyfiles" }, CommandLineAction::ListTokenKeyfiles },
        { { "-l" }, CommandLineAction::ListMountedVolumes },
        { { "--mount" }, CommandLineAction::MountSingleVolume },
        { { "volume.img" }, CommandLineAction::MountSingleVolume },
        { { "--restore-headers" }, CommandLineAction::RestoreVolumeHeaders },
        { { "--save-preferences" }, CommandLineAction::SaveUserPreferences },
        { { "--test" }, CommandLineAction::RunSelfTest },
        { { "--test", "ignored" }, CommandLineAction::RunSelfTest },
        { { "--version", "-c" }, CommandLineAction::ShowVersion },
        { { "-t", "--test" }, CommandLineAction::RunSelfTest }
    };

    // Word order in --auto-mount does not matter, and a repeated word counts once, so
    // "favorites,favorites" means favorites alone. A lone path means a mount, and a path after
    // --test leaves the action unchanged. "--version" with "-c" gives ShowVersion rather than the
    // single-command refusal. -t is no command, so "-t --test" selects the self test.
    for (const auto& c : cases)
        EXPECT_EQ (c.Action, Parse (c.Arguments)->Action) << ::testing::PrintToString (c.Arguments);
}

// A console run leaves nothing behind to keep volumes or dismount them: the
// option says so, whatever it comes with, instead of doing nothing.
TEST_F (CommandLineInterfaceTest, BackgroundTaskIsRefusedWithItsReason)
{
    // The option is refused both alone and among others.
    const std::vector<std::string> cases[] = { { "--background-task" }, { "-t", "--background-task", "--test" } };

    for (const std::vector<std::string>& arguments : cases)
    {
        const std::wstring rejection = RejectionOf (arguments);
        // The message must begin with this text and mention -d somewhere.
        EXPECT_EQ (0u, rejection.find (L"--background-task is not available")) << ::testing::PrintToString (arguments);
        EXPECT_NE (std::wstring::npos, rejection.find (L"-d")) << "what to do instead";
    }
}

TEST_F (CommandLineInterfaceTest, OnlyOneCommandPerRun)
{
    const std::vector<std::string> cases[] =
    {
        { "-c", "-d" },
        { "--auto-mount=devices", "-l" },
        { "--mount", "--restore-headers" },
        { "--test", "--save-preferences" }
    };

    // Each pair holds two commands from the action list and is refused with the same message.
    for (const std::vector<std::string>& arguments : cases)
        EXPECT_EQ (L"Only a single command can be specified at a time.", RejectionOf (arguments)) << ::testing::PrintToString (arguments);
}

TEST_F (CommandLineInterfaceTest, SyntaxErrorsAreRejectedAfterTheParserExplainedThem)
{
    // In turn: an unknown long name, a value attached to the --mount switch, an unknown name after
    // a valid command, three parameters where at most two are read, and an unknown short name.
    const std::vector<std::string> cases[] =
    {
        { "--bogus" },
        { "--mount=volume.img" },
        { "--version", "--core-service" },
        { "a", "b", "c" },
        { "-x" }
    };

    for (const std::vector<std::string>& arguments : cases)
    {
        // Cleared first, so the "Usage:" found must come from this case.
        ParserOutput.Text.clear();
        EXPECT_EQ (L"Incorrect command line specified.", RejectionOf (arguments)) << ::testing::PrintToString (arguments);
        EXPECT_NE (wxNOT_FOUND, ParserOutput.Text.Find (L"Usage:")) << ::testing::PrintToString (arguments);
    }
}

TEST_F (CommandLineInterfaceTest, NoCommandPrintsTheUsage)
{
    // -v is a switch but no command, so the action is NoAction and the usage is printed.
    EXPECT_EQ (CommandLineAction::NoAction, Parse ({ "-v" })->Action);
    EXPECT_NE (wxNOT_FOUND, ParserOutput.Text.Find (L"Usage:"));
}

TEST_F (CommandLineInterfaceTest, LongOptionValueMayFollowAsTheNextArgument)
{
    // The value may follow as the next argument instead of "=5". "5" is then not taken for a
    // parameter, and --mount still selects its action.
    std::unique_ptr<CommandLineInterface> commandLine = Parse ({ "--slot", "5", "--mount" });
    EXPECT_EQ (5u, commandLine->RequestedMountOptions.SlotNumber);
    EXPECT_EQ (CommandLineAction::MountSingleVolume, commandLine->Action);
}

TEST_F (CommandLineInterfaceTest, VolumePathIsMadeAbsoluteWithoutDotComponents)
{
    const std::wstring here = CurrentDirectory();
    // Relative paths are resolved against the current directory and their "." and ".." steps are
    // removed, so "/a/b/../c.img" becomes "/a/c.img". A device path stays as it is.
    const struct
    {
        std::vector<std::string> Arguments;
        std::wstring VolumePath;
    } cases[] =
    {
        { { "volume.img" }, here + L"/volume.img" },
        { { "--mount", "sub/../volume.img" }, here + L"/volume.img" },
        { { "-c", "/srv/./volumes/new.img" }, L"/srv/volumes/new.img" },
        { { "--backup-headers", "/dev/sdb1" }, L"/dev/sdb1" },
        { { "--restore-headers", "/a/b/../c.img" }, L"/a/c.img" }
    };

    for (const auto& c : cases)
    {
        std::unique_ptr<CommandLineInterface> commandLine = Parse (c.Arguments);
        // ASSERT ends the test at the first case that yields no path.
        ASSERT_TRUE (commandLine->TargetVolumePath) << ::testing::PrintToString (c.Arguments);
        EXPECT_EQ (c.VolumePath, std::wstring (*commandLine->TargetVolumePath));
    }
}

TEST_F (CommandLineInterfaceTest, SecondParameterIsTheMountDirectory)
{
    const std::wstring here = CurrentDirectory();

    // A trailing "/" is dropped from the mount directory, and giving a directory leaves the
    // filesystem to be mounted.
    std::unique_ptr<CommandLineInterface> commandLine = Parse ({ "volume.img", "/media/v1/" });
    ASSERT_TRUE (commandLine->MountPoint);
    EXPECT_EQ (L"/media/v1", std::wstring (*commandLine->MountPoint));
    EXPECT_FALSE (commandLine->RequestedMountOptions.NoFilesystem);

    commandLine = Parse ({ "volume.img", "mnt/../media" });
    ASSERT_TRUE (commandLine->MountPoint);
    EXPECT_EQ (here + L"/media", std::wstring (*commandLine->MountPoint));

    // An empty second parameter gives the current directory and sets NoFilesystem.
    commandLine = Parse ({ "volume.img", "" });
    ASSERT_TRUE (commandLine->MountPoint);
    EXPECT_EQ (here, std::wstring (*commandLine->MountPoint));
    EXPECT_TRUE (commandLine->RequestedMountOptions.NoFilesystem);

    commandLine = Parse ({ "volume.img" });
    // With one parameter there is no mount directory at all.
    EXPECT_FALSE (commandLine->MountPoint);

    // Under --test the first parameter is not taken as a volume path, yet the second still becomes
    // the mount directory.
    commandLine = Parse ({ "--test", "a", "/media/v2" });
    ASSERT_TRUE (commandLine->MountPoint);
    EXPECT_EQ (L"/media/v2", std::wstring (*commandLine->MountPoint));
    EXPECT_FALSE (commandLine->TargetVolumePath);
}

TEST_F (CommandLineInterfaceTest, AutoMountOfDevicesTakesTheFirstParameterAsMountDirectory)
{
    // For --auto-mount=devices the first parameter is the mount directory. For favorites it is
    // read as neither.
    std::unique_ptr<CommandLineInterface> commandLine = Parse ({ "--auto-mount=devices", "/media/auto" });
    ASSERT_TRUE (commandLine->MountPoint);
    EXPECT_EQ (L"/media/auto", std::wstring (*commandLine->MountPoint));
    EXPECT_FALSE (commandLine->TargetVolumePath);

    commandLine = Parse ({ "--auto-mount=favorites", "/media/auto" });
    EXPECT_FALSE (commandLine->MountPoint);
    EXPECT_FALSE (commandLine->TargetVolumePath);
}

TEST_F (CommandLineInterfaceTest, KeyfileToCreateIsTakenAsTyped)
{
    // Unlike a volume path, the keyfile path is kept as typed, relative and with its ".." step.
    std::unique_ptr<CommandLineInterface> commandLine = Parse ({ "--create-keyfile", "keys/../new key" });
    ASSERT_TRUE (commandLine->KeyfileToCreate);
    EXPECT_EQ (L"keys/../new key", std::wstring (*commandLine->KeyfileToCreate));
    EXPECT_FALSE (commandLine->TargetVolumePath);
}

TEST_F (CommandLineInterfaceTest, SwitchesAndPreferencesAreSet)
{
    // Without switches, NoKernelCrypto is set and timestamps are preserved. Keyfiles and the
    // password are null, not empty.
    std::unique_ptr<CommandLineInterface> defaults = Parse ({ "--test" });
    EXPECT_FALSE (defaults->DisplayPassword);
    EXPECT_FALSE (defaults->Force);
    EXPECT_FALSE (defaults->QuickFormat);
    EXPECT_FALSE (defaults->Preferences.NonInteractive);
    EXPECT_FALSE (defaults->Preferences.Verbose);
    EXPECT_FALSE (defaults->Preferences.OpenExplorerWindowAfterMount);
    EXPECT_TRUE (defaults->RequestedMountOptions.NoKernelCrypto);
    EXPECT_TRUE (defaults->RequestedMountOptions.PreserveTimestamps);
    EXPECT_EQ (VolumeProtection::None, defaults->RequestedMountOptions.Protection);
    EXPECT_FALSE (defaults->Keyfiles);
    EXPECT_FALSE (defaults->Password);

    // Every switch and option here is set in a single parse. The --fs-options value keeps its "="
    // and "," whole.
    std::unique_ptr<CommandLineInterface> commandLine = Parse ({ "--test", "--display-password", "-f", "--quick",
        "--non-interactive", "-v", "--explore", "--token-lib=/opt/lib/pkcs11.so", "--random-source=/dev/urandom",
        "--fs-options=uid=1000,umask=077" });

    EXPECT_TRUE (commandLine->DisplayPassword);
    EXPECT_TRUE (commandLine->Force);
    EXPECT_TRUE (commandLine->QuickFormat);
    EXPECT_TRUE (commandLine->Preferences.NonInteractive);
    EXPECT_TRUE (commandLine->Preferences.Verbose);
    EXPECT_TRUE (commandLine->Preferences.OpenExplorerWindowAfterMount);
    EXPECT_EQ (L"/opt/lib/pkcs11.so", std::wstring (commandLine->Preferences.SecurityTokenLibrary));
    EXPECT_EQ (L"/dev/urandom", std::wstring (commandLine->RandomSource));
    EXPECT_EQ (L"uid=1000,umask=077", commandLine->RequestedMountOptions.FilesystemOptions);
}
