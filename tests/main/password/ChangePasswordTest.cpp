// The password change of the built program, as a script runs it
// ("--non-interactive", everything on the command line) and as a person at
// a terminal answers its questions: which credentials open the volume
// afterwards and which bytes of the host changed.

#include <signal.h>

#include "tests/main/ChangePasswordFixture.h"
#include "tests/support/TerminalSession.h"

namespace Varnholde
{
    namespace
    {
        // The whole output expected of a successful scripted change. Both the plain change and the
        // interrupted change compare against it exactly, so any change to the program's wording
        // must be made here too.
        const std::string PasswordChanged = "Password and/or keyfile(s) successfully changed.\n\n"
            "IMPORTANT: The master key of the volume has not changed, so a copy of the volume or a header backup made before the change "
            "still opens with the old password and keyfiles.\n";

        // A change rewrites each header copy 256 times, each time with a key
        // derivation and a flush: under the address sanitizer on a slow
        // machine that takes well over the screen's usual wait.
        const std::chrono::seconds ChangeBound { 180 };

        // Fixture over CredentialCommandTest that adds one thing, Change, which builds the
        // scripted form of a password change. The volumes, the passwords and the Opens check come
        // from the base.
        class ChangePasswordTest : public CredentialCommandTest
        {
        protected:
            // Puts the caller's options between the fixed leading switches and the trailing
            // "--change" and volume. For example, Change (v, { "-p", Password }) runs with
            // "--non-interactive", the random source option, "-p", Password, "--change" and v.
            ProgramRun Change (const std::string& volume, const std::vector<std::string>& options)
            {
                // "--non-interactive" keeps the program from asking anything, so a missing
                // credential shows up as an error rather than as a prompt waiting on input. The
                // random source option keeps the run from asking for typed random characters.
                std::vector<std::string> arguments { "--non-interactive", RandomSourceOption() };
                arguments.insert (arguments.end(), options.begin(), options.end());
                arguments.push_back ("--change");
                arguments.push_back (volume);
                return Run (arguments);
            }
        };
    }

    TEST_F (ChangePasswordTest, OldPasswordFailsNewOpensAndOnlyTheHeaderAreasChange)
    {
        const std::string volume = CreateVolume ("volume.img");
        // The whole host is read before the change so that the byte comparison below can tell
        // changed header bytes from untouched data bytes.
        const std::string before = ReadBytes (volume);

        // "-p" gives the current password and "--new-password" its replacement; neither side names
        // a keyfile.
        const ProgramRun change = Change (volume, { "-p", Password, "--new-password", NewPassword });
        EXPECT_EQ (0, change.ExitCode) << change.ErrorOutput;
        EXPECT_EQ (PasswordChanged, change.Output);
        EXPECT_EQ ("", change.ErrorOutput);

        // The old password must now fail and the new one open. The last check, with a final
        // argument of true, is the form that the interrupt test below uses for the embedded
        // backup, so both header copies are tried.
        EXPECT_FALSE (Opens (volume, Password));
        EXPECT_TRUE (Opens (volume, NewPassword));
        EXPECT_TRUE (Opens (volume, NewPassword, {}, true));

        const std::string after = ReadBytes (volume);
        // Every byte that differs must lie inside NormalHeaderAreas for a host of this size. The
        // master key stays the same, so the encrypted data area must be left byte for byte as it
        // was.
        EXPECT_TRUE (ChangesOnlyWithin (before, after, NormalHeaderAreas (before.size())));
        // Both header copies were rewritten, each under its own salt.
        EXPECT_NE (before.substr (0, 64), after.substr (0, 64));
        // The backup copy begins 2 * HeaderSize before the end of the host. For example, with a
        // 1048576-byte host and a HeaderSize of 65536, it starts at offset 917504.
        const size_t backupHeader = before.size() - 2 * HeaderSize;
        EXPECT_NE (before.substr (backupHeader, 64), after.substr (backupHeader, 64));
        // After the change the primary and the backup copies also differ from each other in their
        // first 64 bytes, so neither one was written as a copy of the other.
        EXPECT_NE (after.substr (0, 64), after.substr (backupHeader, 64));
    }

    TEST_F (ChangePasswordTest, NewKeyfilesAndKeyDerivationTakeEffect)
    {
        const std::string volume = CreateVolume ("volume.img");
        const std::string keyfile = Volumes / "keyfile";
        // The keyfile's content is arbitrary; what matters is that the same file, given again, is
        // needed to open the volume.
        WriteBytes (keyfile, "the bytes of a keyfile");

        // "--hash Whirlpool" picks the key derivation for the new header, alongside the new
        // password and the new keyfile.
        const ProgramRun change = Change (volume, { "-p", Password, "--new-password", NewPassword, "--new-keyfiles", keyfile, "--hash", "Whirlpool" });
        ASSERT_EQ (0, change.ExitCode) << change.ErrorOutput;

        // Once a keyfile is added, the new password alone fails, and so does the old password with
        // the keyfile: only the full new pair opens the volume. The ASSERT lets the direct open
        // below run only on a volume that is known to open.
        EXPECT_FALSE (Opens (volume, NewPassword));
        EXPECT_FALSE (Opens (volume, Password, { keyfile }));
        ASSERT_TRUE (Opens (volume, NewPassword, { keyfile }));

        // Opens the volume directly through LinuxCore with the same pair, to read which derivation
        // the new header names. Getting "HMAC-Whirlpool" shows that the --hash option took effect,
        // and not only the new credentials.
        SharedPtr<KeyfileList> keyfiles (new KeyfileList);
        keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (StringConverter::ToWide (keyfile)))));
        const SharedPtr<Volume> opened = LinuxCore.OpenVolume (SharedPtr<VolumePath> (new VolumePath (StringConverter::ToWide (volume))),
            false, PasswordOf (NewPassword), keyfiles);
        EXPECT_EQ (L"HMAC-Whirlpool", opened->GetHeader()->GetPkcs5Kdf()->GetName());
    }

    TEST_F (ChangePasswordTest, ScriptedFailuresLeaveTheVolumeAlone)
    {
        const std::string volume = CreateVolume ("volume.img");
        const std::string before = ReadBytes (volume);

        // Each case gives options and the exact error output expected. The first case has a wrong
        // current password. The other two have the right one but no usable new credential, and an
        // empty --new-password counts as none.
        const struct
        {
            std::vector<std::string> Options;
            std::string ErrorOutput;
        }
        cases[] =
        {
            { { "-p", "wrong password", "--new-password", NewPassword }, "Error: Incorrect password or not a Varnholde volume.\n" },
            // Which one is missing, and the options that give them.
            { { "-p", Password }, "Error: No new password or keyfile specified: give the new password with --new-password, new keyfiles"
                " with --new-keyfiles, or both (a volume needs at least one).\n" },
            { { "-p", Password, "--new-password", "" }, "Error: No new password or keyfile specified: give the new password with"
                " --new-password, new keyfiles with --new-keyfiles, or both (a volume needs at least one).\n" },
        };

        // All the cases run against the one volume, and the comparison after the loop checks that
        // none of the three wrote a byte to it.
        for (const auto& failure : cases)
        {
            const ProgramRun change = Change (volume, failure.Options);
            // Each failure exits with 1 and prints nothing on the output.
            EXPECT_EQ (1, change.ExitCode);
            EXPECT_EQ ("", change.Output);
            EXPECT_EQ (failure.ErrorOutput, change.ErrorOutput);
        }

        EXPECT_EQ (before, ReadBytes (volume));
    }

    // Nothing on the command line but the volume: the password, typed with
    // echo off, opens it without keyfiles; the new one is typed twice.
    TEST_F (ChangePasswordTest, InteractiveChangeAsksEverything)
    {
        const std::string volume = CreateVolume ("volume.img");

        TerminalSession terminal;
        // With no "--non-interactive", "-p" or "-k", the program asks for every credential at the
        // terminal. The random source option is still given, so no random characters are asked
        // for.
        terminal.Start ({ ProgramPath(), RandomSourceOption(), "--change", volume });
        // WaitForScreen takes a regular expression, which is why the brackets, dots and
        // parentheses in the prompts are escaped.
        ASSERT_TRUE (terminal.WaitForScreen ("Enter password: "));
        terminal.SendLine ("wrong password");
        // An empty line answers "no keyfile".
        ASSERT_TRUE (terminal.WaitForScreen ("Enter keyfile \\[none\\]: "));
        terminal.SendLine ("");
        // ".*" lets anything stand between the error and the repeated prompt. A wrong password is
        // reported and asked again rather than ending the run.
        ASSERT_TRUE (terminal.WaitForScreen ("Incorrect password or not a Varnholde volume\\..*Enter password: "));
        terminal.SendLine (Password);
        ASSERT_TRUE (terminal.WaitForScreen ("Enter new password: "));
        terminal.SendLine (NewPassword);
        ASSERT_TRUE (terminal.WaitForScreen ("Re-enter password: "));
        terminal.SendLine (NewPassword);
        ASSERT_TRUE (terminal.WaitForScreen ("Enter new keyfile \\[none\\]: "));
        terminal.SendLine ("");
        // Rewriting the headers can take long, so this wait is given ChangeBound.
        ASSERT_TRUE (terminal.WaitForScreen ("Password and/or keyfile\\(s\\) successfully changed\\.", ChangeBound));
        EXPECT_EQ (0, terminal.WaitForExit());

        const std::string screen = terminal.Screen();
        // Neither password may appear anywhere on the screen, which shows that what was typed at
        // the password prompts was not echoed.
        EXPECT_EQ (std::string::npos, screen.find (Password)) << screen;
        EXPECT_EQ (std::string::npos, screen.find (NewPassword)) << screen;
        // The terminal's echo must be back on after the program exits.
        EXPECT_TRUE (terminal.IsEchoOn());

        EXPECT_FALSE (Opens (volume, Password));
        EXPECT_TRUE (Opens (volume, NewPassword));
    }

    // An empty new password is typed twice like any other, and without
    // keyfiles it is refused at once and asked again, before anything else.
    TEST_F (ChangePasswordTest, AnEmptyNewPasswordIsTypedTwiceAndRefusedWithoutKeyfiles)
    {
        const std::string volume = CreateVolume ("volume.img");
        const std::string before = ReadBytes (volume);

        TerminalSession terminal;
        // The current password comes from "-p", and "-k" with an empty value gives no keyfile, so
        // only the new credentials are asked for.
        terminal.Start ({ ProgramPath(), RandomSourceOption(), "-p", Password, "-k", "", "--change", volume });
        ASSERT_TRUE (terminal.WaitForScreen ("Enter new password: ")) << terminal.Screen();
        terminal.SendLine ("");
        ASSERT_TRUE (terminal.WaitForScreen ("Re-enter password: ")) << terminal.Screen();
        terminal.SendLine (NewPassword);
        // "\n+" accepts one or more line breaks between the message and the prompt that asks
        // again.
        ASSERT_TRUE (terminal.WaitForScreen ("Passwords do not match\\.\n+Enter new password: ")) << terminal.Screen();
        terminal.SendLine ("");
        // The screen must show an empty first entry followed directly by "Re-enter password: ". An
        // empty password is therefore asked to be confirmed like any other, not refused at once.
        ASSERT_TRUE (terminal.WaitForScreen ("Passwords do not match\\.\n+Enter new password: \nRe-enter password: ")) << terminal.Screen();
        terminal.SendLine ("");
        ASSERT_TRUE (terminal.WaitForScreen ("Enter new keyfile \\[none\\]: ")) << terminal.Screen();
        terminal.SendLine ("");
        // Only once the keyfile prompt is also answered empty is the empty pair refused, and the
        // new password asked for again.
        ASSERT_TRUE (terminal.WaitForScreen ("Error: No password or keyfile specified\\.\nEnter new password: ")) << terminal.Screen();
        // At this point the host is still byte for byte unchanged.
        EXPECT_EQ (before, ReadBytes (volume));

        terminal.SendLine (NewPassword);
        ASSERT_TRUE (terminal.WaitForScreen ("Re-enter password: ")) << terminal.Screen();
        terminal.SendLine (NewPassword);
        ASSERT_TRUE (terminal.WaitForScreen ("Enter new keyfile \\[none\\]: \n")) << terminal.Screen();
        terminal.SendLine ("");
        ASSERT_TRUE (terminal.WaitForScreen ("Password and/or keyfile\\(s\\) successfully changed\\.", ChangeBound)) << terminal.Screen();
        EXPECT_EQ (0, terminal.WaitForExit());
        EXPECT_TRUE (Opens (volume, NewPassword));
    }

    // A mounted volume's password is not changed under its server, under
    // whatever name the volume is given.
    TEST_F (ChangePasswordTest, AVolumeMountedUnderAnotherNameIsLeftAlone)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        const std::vector<std::string> otherNames = OtherNamesOf (volume);
        // Mounts the volume under its own path with no filesystem and no hidden-volume protection.
        // It stays mounted through the loop below.
        ASSERT_EQ (0, Run ({ "--non-interactive", "-p", Password, "-k", "", "--protect-hidden=no", "--filesystem=none", volume }).ExitCode);

        // Each other name of the same host is tried in turn. SCOPED_TRACE adds the name to any
        // failure message.
        for (const std::string& name : otherNames)
        {
            SCOPED_TRACE (name);
            const ProgramRun change = Change (name, { "-p", Password, "-k", "", "--new-password", NewPassword });
            EXPECT_EQ (1, change.ExitCode);
            EXPECT_EQ ("", change.Output);
            // The error names the path just as it was given, not the path the volume was mounted
            // under.
            EXPECT_EQ ("Error: The host file/device is already in use: a mounted volume or a program holds it. Dismount the volume (-d) or"
                " close the program, then try again:\n" + name + "\n", change.ErrorOutput);
        }

        // After dismounting, the old password still opens the volume and the new one does not, so
        // none of the attempts changed a header.
        ASSERT_EQ (0, Run ({ "--non-interactive", "-d", volume }).ExitCode);
        EXPECT_TRUE (Opens (volume, Password));
        EXPECT_FALSE (Opens (volume, NewPassword));
    }

    // Interrupted while it writes the new headers, the change still writes
    // both copies and tells so: the embedded backup never goes on opening
    // with the password that the primary header no longer takes.
    TEST_F (ChangePasswordTest, AnInterruptDuringTheChangeLeavesBothHeadersChanged)
    {
        const std::string volume = CreateVolume ("volume.img");
        // RunSignalledWhen sends SIGINT once PrimaryHeaderRewritten holds for this volume, that
        // is, while the change is under way.
        const ProgramRun change = RunSignalledWhen ({ "--non-interactive", RandomSourceOption(), "-p", Password, "-k", "", "--new-password",
            NewPassword, "--change", volume }, PrimaryHeaderRewritten (volume), SIGINT);
        // Despite the signal, the run exits 0 with the normal message and no error output.
        EXPECT_EQ (0, change.ExitCode) << change.ErrorOutput;
        EXPECT_EQ (PasswordChanged, change.Output);
        EXPECT_EQ ("", change.ErrorOutput);

        EXPECT_TRUE (Opens (volume, NewPassword));
        EXPECT_TRUE (Opens (volume, NewPassword, {}, true));
        // The backup header no longer takes the old password either.
        EXPECT_FALSE (Opens (volume, Password, {}, true));
    }
}
