// How the command line's option texts become values: fixed words, algorithm
// names, numbers, passwords, keyfile lists and mounted-volume names, and
// the message of every text that is refused.

#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/main/CommandLineFixture.h"
#include "volume/VolumeExceptions.h"

using namespace Varnholde;

namespace
{
    // Collects the keyfile paths in list order, so a parsed list can be compared with an expected
    // vector of paths.
    std::vector<std::wstring> PathsOf (const KeyfileList& keyfiles)
    {
        std::vector<std::wstring> paths;
        for (const SharedPtr<Keyfile>& keyfile : keyfiles)
            paths.push_back (std::wstring (keyfile->GetPath()));
        return paths;
    }

    // Keeps raw pointers so selected volumes are compared by identity. They must be the very
    // objects AddMountedVolume returned, in the same order, not equal copies.
    std::vector<VolumeInfo*> PointersOf (const VolumeInfoList& volumes)
    {
        std::vector<VolumeInfo*> pointers;
        for (const SharedPtr<VolumeInfo>& volume : volumes)
            pointers.push_back (volume.get());
        return pointers;
    }

    class CommandLineConversionsTest : public CommandLineFixture { };
}

TEST_F (CommandLineConversionsTest, RefusedTextsNameTheReasonAndTheTextAsTyped)
{
    // Each case holds one command, with --test added where the tested option brings none, so the
    // single-command rule is not what refuses it. No AddMountedVolume call is made here, so a slot
    // or path naming a mounted volume is refused.
    const struct
    {
        std::vector<std::string> Arguments;
        // The message quotes the refused text as typed, one element of it where a list is read.
        // ",ro" and "devices,,favorites" quote the empty element, and "ro,bogus,ts" quotes
        // "bogus". Letter case counts for --auto-mount, -m and --protect-hidden. The least size
        // depends on the volume type: 299008 bytes for a normal volume and 40960 for a hidden one.
        std::wstring Message;
    } cases[] =
    {
        { { "--auto-mount=device" }, L"--auto-mount does not accept \"device\"; it accepts devices, favorites or devices,favorites." },
        { { "--auto-mount=devices,,favorites" }, L"--auto-mount does not accept \"\"; it accepts devices, favorites or devices,favorites." },
        { { "--auto-mount=Favorites" }, L"--auto-mount does not accept \"Favorites\"; it accepts devices, favorites or devices,favorites." },
        { { "--test", "--encryption=AES" }, L"--encryption does not accept \"AES\"; it accepts \"GOST 28147-89\" or \"Gost Grasshopper\"." },
        { { "--test", "--hash=SHA-512" },
            L"--hash does not accept \"SHA-512\"; it accepts \"GOST R 34.11-2012\", \"GOST R 34.11-94\" or \"Whirlpool\"." },
        { { "--test", "-m", "RO" }, L"-m, --mount-options does not accept \"RO\"; it accepts headerbak, nokernelcrypto, readonly, ro, system, timestamp or ts, separated by commas." },
        { { "--test", "-m", ",ro" }, L"-m, --mount-options does not accept \"\"; it accepts headerbak, nokernelcrypto, readonly, ro, system, timestamp or ts, separated by commas." },
        { { "--test", "-m", "ro,bogus,ts" }, L"-m, --mount-options does not accept \"bogus\"; it accepts headerbak, nokernelcrypto, readonly, ro, system, timestamp or ts, separated by commas." },
        { { "--test", "--protect-hidden=Yes" }, L"--protect-hidden does not accept \"Yes\"; it accepts yes or no." },
        { { "--test", "--volume-type=outer" }, L"--volume-type does not accept \"outer\"; it accepts normal or hidden." },
        { { "--test", "--slot=0" }, L"--slot does not accept \"0\"; it accepts a number from 1 to 64." },
        { { "--test", "--slot=65" }, L"--slot does not accept \"65\"; it accepts a number from 1 to 64." },
        { { "--test", "--slot=80" }, L"--slot does not accept \"80\"; it accepts a number from 1 to 64." },
        { { "--test", "--slot=3x" }, L"--slot does not accept \"3x\"; it accepts a number from 1 to 64." },
        { { "--test", "--slot=" }, L"--slot does not accept \"\"; it accepts a number from 1 to 64." },
        { { "--test", "--size=abc" }, L"--size does not accept \"abc\"; it accepts a number of bytes, optionally followed by K, M, G or T." },
        { { "--test", "--size=12abc" }, L"--size does not accept \"12abc\"; it accepts a number of bytes, optionally followed by K, M, G or T." },
        { { "--test", "--size= 33554432" }, L"--size does not accept \" 33554432\"; it accepts a number of bytes, optionally followed by K, M, G or T." },
        { { "--test", "--size=-5M" }, L"--size does not accept \"-5M\"; it accepts a number of bytes, optionally followed by K, M, G or T." },
        { { "--test", "--size=0" }, L"Incorrect volume size: --size must be at least 299008 bytes." },
        { { "--test", "--size=0", "--volume-type=hidden" }, L"Incorrect volume size: --size must be at least 40960 bytes." },
        { { "-c", "--filesystem=btrfs" }, L"--filesystem does not accept \"btrfs\" for a new volume; it accepts none, FAT, ext2, ext3 or ext4." },
        { { "-d", "--slot=3" }, L"No such volume is mounted." },
        { { "--volume-properties", "--slot=3" }, L"No such volume is mounted." },
        { { "-l", "/nowhere" }, L"No such volume is mounted." }
    };

    // RejectionOf gives the whole message, compared to the character. --filesystem=btrfs is
    // refused only because -c creates the volume; a mount accepts it in the next test but one.
    for (const auto& c : cases)
        EXPECT_EQ (c.Message, RejectionOf (c.Arguments)) << ::testing::PrintToString (c.Arguments);
}

// The third argument names the qualified function the ErrorMessage must come from. A bad slot is
// refused in ParseMountOptions, just as a bad -m is. Two commands are refused in
// CheckCommandSingle, and an unmounted path in GetMountedVolumes.
TEST_F (CommandLineConversionsTest, RefusalsComeFromTheParseOfTheirPartOrTheNamedCheck)
{
    EXPECT_THROW_AT (Parse ({ "--test", "-m", "RO" }), ErrorMessage, "Varnholde::CommandLineInterface::ParseMountOptions");
    EXPECT_THROW_AT (Parse ({ "--test", "--slot=0" }), ErrorMessage, "Varnholde::CommandLineInterface::ParseMountOptions");
    EXPECT_THROW_AT (Parse ({ "-c", "-d" }), ErrorMessage, "Varnholde::CommandLineInterface::CheckCommandSingle");
    EXPECT_THROW_AT (Parse ({ "-l", "/nowhere" }), ErrorMessage, "Varnholde::CommandLineInterface::GetMountedVolumes");
}

TEST_F (CommandLineConversionsTest, AcceptedTextsSetTheirValues)
{
    // Each case carries its own checks on the parsed object, since each option sets different
    // members.
    typedef std::function<void (const CommandLineInterface&)> Check;
    const struct
    {
        std::vector<std::string> Arguments;
        Check Expect;
    } cases[] =
    {
        { { "-m", "ro,ts" }, [] (const CommandLineInterface& c) {
            // Timestamps are preserved unless ts or timestamp is given, which turns preservation
            // off.
            EXPECT_EQ (VolumeProtection::ReadOnly, c.RequestedMountOptions.Protection);
            EXPECT_FALSE (c.RequestedMountOptions.PreserveTimestamps); } },
        { { "-m", "ro," }, [] (const CommandLineInterface& c) {
            // A trailing empty element is accepted, while a leading one (",ro") is refused in the
            // test above.
            EXPECT_EQ (VolumeProtection::ReadOnly, c.RequestedMountOptions.Protection); } },
        { { "--mount-options=headerbak,system,readonly,timestamp" }, [] (const CommandLineInterface& c) {
            EXPECT_TRUE (c.RequestedMountOptions.UseBackupHeaders);
            EXPECT_TRUE (c.RequestedMountOptions.PartitionInSystemEncryptionScope);
            EXPECT_EQ (VolumeProtection::ReadOnly, c.RequestedMountOptions.Protection);
            EXPECT_FALSE (c.RequestedMountOptions.PreserveTimestamps); } },
        { { "--protect-hidden=yes" }, [] (const CommandLineInterface& c) {
            // "yes" asks for HiddenVolumeReadOnly. A read-only mount (-m ro) stays ReadOnly even
            // when it is also given.
            EXPECT_EQ (VolumeProtection::HiddenVolumeReadOnly, c.RequestedMountOptions.Protection);
            EXPECT_FALSE (c.ProtectHiddenRefused); } },
        { { "-m", "ro", "--protect-hidden=yes" }, [] (const CommandLineInterface& c) {
            EXPECT_EQ (VolumeProtection::ReadOnly, c.RequestedMountOptions.Protection); } },
        { { "--protection-password=hidden secret" }, [] (const CommandLineInterface& c) {
            // A protection password alone also sets HiddenVolumeReadOnly.
            EXPECT_EQ (VolumeProtection::HiddenVolumeReadOnly, c.RequestedMountOptions.Protection); } },
        { { "--protect-hidden=no" }, [] (const CommandLineInterface& c) {
            EXPECT_EQ (VolumeProtection::None, c.RequestedMountOptions.Protection);
            // "no" leaves the protection at None and records the refusal in ProtectHiddenRefused.
            EXPECT_TRUE (c.ProtectHiddenRefused); } },
        { { "-m", "ro", "--protection-password=hidden secret" }, [] (const CommandLineInterface& c) {
            EXPECT_EQ (VolumeProtection::ReadOnly, c.RequestedMountOptions.Protection);
            ASSERT_TRUE (c.RequestedMountOptions.ProtectionPassword);
            // The password is kept under -m ro even though the protection stays ReadOnly. "hidden
            // secret" is 6 + 1 + 6 = 13 bytes.
            EXPECT_EQ (13u, c.RequestedMountOptions.ProtectionPassword->Size()); } },
        { { "-m", "ro", "--protection-keyfiles=k1,k2" }, [] (const CommandLineInterface& c) {
            EXPECT_EQ (VolumeProtection::ReadOnly, c.RequestedMountOptions.Protection);
            ASSERT_TRUE (c.RequestedMountOptions.ProtectionKeyfiles);
            // Likewise "k1,k2" is kept as two protection keyfiles.
            EXPECT_EQ (2u, c.RequestedMountOptions.ProtectionKeyfiles->size()); } },
        { { "--volume-type=Normal" }, [] (const CommandLineInterface& c) { EXPECT_EQ (VolumeType::Normal, c.NewVolumeType); } },
        { { "--volume-type=HIDDEN" }, [] (const CommandLineInterface& c) { EXPECT_EQ (VolumeType::Hidden, c.NewVolumeType); } },
        { { "--filesystem=NONE" }, [] (const CommandLineInterface& c) {
            // NONE in any letter case means no filesystem: NoFilesystem is set and the mount type
            // is left empty. "fat" and "ext4" below are stored in FilesystemType as given.
            EXPECT_TRUE (c.RequestedMountOptions.NoFilesystem);
            EXPECT_EQ (CreatedFilesystemType::None, c.NewVolumeFilesystem);
            EXPECT_EQ (L"", c.RequestedMountOptions.FilesystemType); } },
        { { "--filesystem=fat" }, [] (const CommandLineInterface& c) {
            EXPECT_FALSE (c.RequestedMountOptions.NoFilesystem);
            EXPECT_EQ (CreatedFilesystemType::FAT, c.NewVolumeFilesystem);
            EXPECT_EQ (L"fat", c.RequestedMountOptions.FilesystemType); } },
        { { "--filesystem=ext4" }, [] (const CommandLineInterface& c) {
            EXPECT_EQ (CreatedFilesystemType::Ext4, c.NewVolumeFilesystem);
            EXPECT_EQ (L"ext4", c.RequestedMountOptions.FilesystemType); } },
        { { "--filesystem=EXT2" }, [] (const CommandLineInterface& c) { EXPECT_EQ (CreatedFilesystemType::Ext2, c.NewVolumeFilesystem); } },
        // Any type may be mounted.
        { { "--filesystem=btrfs" }, [] (const CommandLineInterface& c) {
            // A type the creation does not know is Unknown for a new volume, yet it is still
            // passed on to the mount.
            EXPECT_EQ (CreatedFilesystemType::Unknown, c.NewVolumeFilesystem);
            EXPECT_EQ (L"btrfs", c.RequestedMountOptions.FilesystemType); } },
        { { "--encryption=gost grasshopper" }, [] (const CommandLineInterface& c) {
            ASSERT_TRUE (c.SelectedEncryptionAlgorithm);
            // Names match in any letter case and come back in their own spelling: "Gost
            // Grasshopper" for "gost grasshopper".
            EXPECT_EQ (L"Gost Grasshopper", c.SelectedEncryptionAlgorithm->GetName()); } },
        { { "--encryption=GOST 28147-89" }, [] (const CommandLineInterface& c) {
            ASSERT_TRUE (c.SelectedEncryptionAlgorithm);
            EXPECT_EQ (L"GOST 28147-89", c.SelectedEncryptionAlgorithm->GetName()); } },
        { { "--hash=whirlpool" }, [] (const CommandLineInterface& c) {
            ASSERT_TRUE (c.SelectedHash);
            EXPECT_EQ (L"Whirlpool", c.SelectedHash->GetName()); } },
        { { "--hash=gost r 34.11-2012" }, [] (const CommandLineInterface& c) {
            ASSERT_TRUE (c.SelectedHash);
            EXPECT_EQ (L"GOST R 34.11-2012", c.SelectedHash->GetName()); } },
        { { "--hash=GOST R 34.11-94" }, [] (const CommandLineInterface& c) {
            ASSERT_TRUE (c.SelectedHash);
            EXPECT_EQ (L"GOST R 34.11-94", c.SelectedHash->GetName()); } },
        { { "--slot=64" }, [] (const CommandLineInterface& c) { EXPECT_EQ (64u, c.RequestedMountOptions.SlotNumber); } },
        { { "--slot=1" }, [] (const CommandLineInterface& c) { EXPECT_EQ (1u, c.RequestedMountOptions.SlotNumber); } },
        { { "--size=10485760" }, [] (const CommandLineInterface& c) { EXPECT_EQ (10485760u, c.VolumeSize); } },
        { { "--size=5M" }, [] (const CommandLineInterface& c) { EXPECT_EQ (5u << 20, c.VolumeSize); } },
        // Too large for any volume, which the creation says; never wrapped to a small size.
        { { "--size=18446744073709551615" }, [] (const CommandLineInterface& c) { EXPECT_EQ (UINT64_MAX, c.VolumeSize); } },
        { { "--size=16777216T" }, [] (const CommandLineInterface& c) { EXPECT_EQ (UINT64_MAX, c.VolumeSize); } },
        { { "-k", "" }, [] (const CommandLineInterface& c) {
            // An empty -k gives a list that exists but is empty, whereas no -k at all leaves
            // Keyfiles null.
            ASSERT_TRUE (c.Keyfiles);
            EXPECT_TRUE (c.Keyfiles->empty()); } },
        { { "-k", "a,,b" }, [] (const CommandLineInterface& c) {
            ASSERT_TRUE (c.Keyfiles);
            // A doubled comma is a comma inside the name, so "a,,b" is one keyfile.
            EXPECT_EQ (std::vector<std::wstring> { L"a,b" }, PathsOf (*c.Keyfiles)); } },
        { { "--new-keyfiles=n1,n2" }, [] (const CommandLineInterface& c) {
            ASSERT_TRUE (c.NewKeyfiles);
            EXPECT_EQ ((std::vector<std::wstring> { L"n1", L"n2" }), PathsOf (*c.NewKeyfiles)); } },
        { { "-p", "" }, [] (const CommandLineInterface& c) {
            // Likewise, -p "" gives an empty password object, not a null pointer.
            ASSERT_TRUE (c.Password);
            EXPECT_TRUE (c.Password->IsEmpty()); } },
        { { "--password=pass word" }, [] (const CommandLineInterface& c) {
            ASSERT_TRUE (c.Password);
            // A space is kept inside the password.
            EXPECT_EQ (VolumePassword (L"pass word"), *c.Password); } },
        { { "--new-password=new" }, [] (const CommandLineInterface& c) {
            ASSERT_TRUE (c.NewPassword);
            EXPECT_EQ (VolumePassword (L"new"), *c.NewPassword); } }
    };

    for (const auto& c : cases)
    {
        std::vector<std::string> arguments = c.Arguments;
        // --test is appended so that every case has exactly one command and its options are read
        // on their own.
        arguments.push_back ("--test");
        SCOPED_TRACE (::testing::PrintToString (arguments));
        // The trace names the argument list of any failing check inside Expect.
        c.Expect (*Parse (arguments));
    }
}

TEST_F (CommandLineConversionsTest, TooLongPasswordPassesOutUnchanged)
{
    // 64 bytes is the longest password accepted. One more byte is refused for each of the three
    // password options, and the exception reaching the caller is exactly PasswordTooLong.
    const std::string longest (64, 'x');
    EXPECT_EQ (64u, Parse ({ "--test", "-p", longest })->Password->Size());
    EXPECT_THROW_EXACTLY (Parse ({ "--test", "-p", longest + "x" }), PasswordTooLong);
    EXPECT_THROW_EXACTLY (Parse ({ "--test", "--new-password=" + longest + "x" }), PasswordTooLong);
    EXPECT_THROW_EXACTLY (Parse ({ "--test", "--protection-password=" + longest + "x" }), PasswordTooLong);
}

TEST_F (CommandLineConversionsTest, KeyfileListTreatsDoubledCommasAsPartOfTheName)
{
    // Commas are read in pairs: each pair stands for one comma in a name, and a lone comma
    // separates. So in "a,,,b" the first two give "a," and the third splits off "b". Empty names
    // are dropped, so ",a" and "a," give only "a", and "" gives an empty list.
    const struct
    {
        const wchar_t* Text;
        std::vector<std::wstring> Paths;
    } cases[] =
    {
        { L"a,b", { L"a", L"b" } },
        { L"a,,b", { L"a,b" } },
        { L"a,,,b", { L"a,", L"b" } },
        { L"a,,,,b", { L"a,,b" } },
        { L"a,,,b,c", { L"a,", L"b", L"c" } },
        { L",,a", { L",a" } },
        { L",a", { L"a" } },
        { L"a,", { L"a" } },
        { L"a,,", { L"a," } },
        { L",,", { L"," } },
        { L"", {} },
        { L"dir/key file,token://slot/1/file/key", { L"dir/key file", L"token://slot/1/file/key" } }
    };

    // One parse serves every case, since ParseKeyfileList is called directly on the parsed object.
    std::unique_ptr<CommandLineInterface> commandLine = Parse ({ "--test" });
    for (const auto& c : cases)
    {
        SharedPtr<KeyfileList> keyfiles = commandLine->ParseKeyfileList (c.Text);
        // Even "" must give a list, not null.
        ASSERT_TRUE (keyfiles) << c.Text;
        EXPECT_EQ (c.Paths, PathsOf (*keyfiles)) << "text: [" << wxString (c.Text).ToStdString() << "]";
    }
}

TEST_F (CommandLineConversionsTest, SlotSelectsTheMountedVolumeAndEndsTheParameterRole)
{
    SharedPtr<VolumeInfo> third = AddMountedVolume (L"/volumes/c.img", L"/media/c", 3);
    AddMountedVolume (L"/volumes/d.img", L"/media/d", 4);

    // With -d, --slot=3 names the volume in slot 3. The parameter "/volumes/d.img" selects nothing
    // more, though d.img is mounted in slot 4.
    std::unique_ptr<CommandLineInterface> commandLine = Parse ({ "-d", "--slot=3", "/volumes/d.img" });
    ASSERT_EQ (1u, commandLine->SelectedVolumes.size());
    EXPECT_EQ (third.get(), commandLine->SelectedVolumes.front().get());
    // The slot number is also kept in the mount options.
    EXPECT_EQ (3u, commandLine->RequestedMountOptions.SlotNumber);

    // A mount only takes the slot number.
    EXPECT_TRUE (Parse ({ "--slot=3", "/volumes/e.img" })->SelectedVolumes.empty());
}

TEST_F (CommandLineConversionsTest, MountedVolumeIsNamedByPathOrMountDirectory)
{
    // Volume paths are held absolute, so the relative name is mounted under the current directory
    // and looked up against it.
    const std::wstring here = CurrentDirectory();
    SharedPtr<VolumeInfo> first = AddMountedVolume (L"/volumes/a.img", L"/media/a", 1);
    SharedPtr<VolumeInfo> withoutFilesystem = AddMountedVolume (L"/volumes/b.img", L"", 2);
    SharedPtr<VolumeInfo> relative = AddMountedVolume (here + L"/relative.img", L"/media/r", 5);

    // With no name given, -l and -d select every mounted volume in the order added. A mount
    // directory matches with a trailing "/" or a ".." step. A volume path matches too, even when
    // given relative, as "relative.img" or "./relative.img".
    const struct
    {
        std::vector<std::string> Arguments;
        VolumeInfoList Selected;
    } cases[] =
    {
        { { "-l" }, { first, withoutFilesystem, relative } },
        { { "-d" }, { first, withoutFilesystem, relative } },
        { { "-l", "/media/a" }, { first } },
        { { "-l", "/media/a/" }, { first } },
        { { "-d", "/media/x/../a" }, { first } },
        { { "--volume-properties", "/volumes/b.img" }, { withoutFilesystem } },
        { { "-l", "relative.img" }, { relative } },
        { { "-l", "./relative.img" }, { relative } }
    };

    // PointersOf on both sides compares by identity and by order.
    for (const auto& c : cases)
        EXPECT_EQ (PointersOf (c.Selected), PointersOf (Parse (c.Arguments)->SelectedVolumes)) << ::testing::PrintToString (c.Arguments);
}

TEST_F (CommandLineConversionsTest, RootDirectoryDoesNotNameVolumesMountedWithoutFilesystem)
{
    // This volume has an empty mount directory. "/" must not be taken to name it, so nothing is
    // found and the usual refusal comes.
    AddMountedVolume (L"/volumes/b.img", L"", 2);
    EXPECT_EQ (L"No such volume is mounted.", RejectionOf ({ "-d", "/" }));
}

TEST_F (CommandLineConversionsTest, NothingMountedSelectsNothingWithoutError)
{
    // With nothing mounted, an empty selection is no error, unlike a named volume that is not
    // found.
    EXPECT_TRUE (Parse ({ "-d" })->SelectedVolumes.empty());
    EXPECT_TRUE (Parse ({ "-l" })->SelectedVolumes.empty());
}

TEST_F (CommandLineConversionsTest, ParsingAsksNoCoreTheStartUpLooksTheNamedVolumesUp)
{
    // Parsing records only how volumes are named. BySlot is recorded when a command names a slot.
    // ByPathOrDirectory is recorded with the text, or "" when none is given. NotApplicable is
    // recorded when no command selects mounted volumes, as with a mount given --slot.
    const struct
    {
        std::vector<std::string> Arguments;
        CommandLineInterface::MountedVolumeNaming::Enum NamedBy;
        std::wstring Name;
    } cases[] =
    {
        { { "--test" }, CommandLineInterface::MountedVolumeNaming::NotApplicable, L"" },
        { { "--slot=3", "/volumes/e.img" }, CommandLineInterface::MountedVolumeNaming::NotApplicable, L"" },
        { { "-d", "--slot=3", "/volumes/d.img" }, CommandLineInterface::MountedVolumeNaming::BySlot, L"" },
        { { "-l", "/nowhere" }, CommandLineInterface::MountedVolumeNaming::ByPathOrDirectory, L"/nowhere" },
        { { "--volume-properties" }, CommandLineInterface::MountedVolumeNaming::ByPathOrDirectory, L"" }
    };

    // Without any core: a query would fail here rather than in the start-up.
    std::unique_ptr<CoreBase> core (Core.release());
    for (const auto& c : cases)
    {
        // Each case builds its own parser through the fixture. ReadArguments is called on it
        // before the parser is handed to the constructor.
        std::unique_ptr<wxCmdLineParser> parser = ParserOf (c.Arguments);
        CommandLineInterface::ReadArguments (*parser);
        const CommandLineInterface commandLine (*parser, UserInterfaceType::Text, UserPreferences(), 1, 64);
        EXPECT_EQ (c.NamedBy, commandLine.MountedVolumesNamedBy) << ::testing::PrintToString (c.Arguments);
        EXPECT_EQ (c.Name, commandLine.MountedVolumeName.ToStdWstring()) << ::testing::PrintToString (c.Arguments);
        // SelectedVolumes stays empty, since parsing asks no core.
        EXPECT_TRUE (commandLine.SelectedVolumes.empty());
    }
    // Only EXPECT checks sit in the loop, so a failing case still reaches this line and Core is
    // given back to the fixture.
    Core.reset (core.release());
}
