// The mount, list, properties and dismount commands of the built program
// as a script runs them ("--non-interactive", everything on the command
// line): what each prints on which stream, the exit status, and what is
// mounted afterwards.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ExecutedProcessFailed.h"
#include "tests/main/MountCommandFixture.h"
#include "tests/support/mount/BindMount.h"
#include "tests/support/mount/VolumeProcesses.h"

namespace Varnholde
{
    namespace
    {
        const std::string WrongPasswordError = "Error: Incorrect password or not a Varnholde volume.\n";

        class ScriptedMountTest : public MountCommandTest
        {
        protected:
            // Builds "--non-interactive --protect-hidden=no", then the options, then the volume as
            // the last argument, and runs that. Only an empty options vector is replaced by "-p
            // Password". A caller that passes its own options must include the password itself, as
            // the keyfile and slot tests do. For example, MountQuietly (v, { "-p", P, "-k", k })
            // runs with those four options between the fixed two and v.
            ProgramRun MountQuietly (const std::string& volume, std::vector<std::string> options = std::vector<std::string>())
            {
                // "--protect-hidden=no" settles hidden-volume protection on the command line, so
                // these mounts run with no input.
                std::vector<std::string> arguments { "--non-interactive", "--protect-hidden=no" };
                if (options.empty())
                    options = { "-p", Password };
                arguments.insert (arguments.end(), options.begin(), options.end());
                arguments.push_back (volume);
                return Run (arguments);
            }

            // An open file on the volume's filesystem, closed with the object.
            struct OpenFile
            {
                // O_CREAT makes the file if it is missing, with mode 0600. O_CLOEXEC keeps the
                // descriptor out of programs started by exec while it is open, so the busy mount
                // is held by this process alone. The in-use test expects exactly that holder,
                // getpid().
                explicit OpenFile (const std::string& path) : Descriptor (open (path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) { }
                // -1 means the open failed and there is nothing to close; callers assert on
                // Descriptor right after construction.
                ~OpenFile () { if (Descriptor != -1) close (Descriptor); }
                int Descriptor;
            };
        };

        // Up to the counters, which move while the filesystem is mounted.
        std::string Properties (const std::string& volumePath, const VolumeInfo& volume, const std::string& type, const std::string& hiddenProtected)
        {
            // Slot, virtual device and mount directory come from the listed VolumeInfo, and type
            // and hidden-volume protection come from the caller. The other lines are fixed and
            // match the volume CreateProgramVolume makes when given no spec. Callers cut the real
            // output at "Data Read since Mount: " before comparing.
            return "Slot: " + std::to_string (volume.SlotNumber) + "\n"
                "Volume: " + volumePath + "\n"
                "Virtual Device: " + StringConverter::ToSingle (volume.VirtualDevice) + "\n"
                "Mount Directory: " + StringConverter::ToSingle (volume.MountPoint) + "\n"
                "Size: 15.8 MB\n"
                "Type: " + type + "\n"
                "Read-Only: No\n"
                "Hidden Volume Protected: " + hiddenProtected + "\n"
                "Encryption Algorithm: GOST 28147-89\n"
                "Primary Key Size: 256 bits\n"
                "Secondary Key Size (XTS Mode): 256 bits\n"
                "Block Size: 64 bits\n"
                "Mode of Operation: XTS\n"
                "PKCS-5 PRF: HMAC-GOST R 34.11-2012\n"
                "Volume Format Version: 2\n"
                "Embedded Backup Header: Yes\n";
        }
    }

    TEST_F (ScriptedMountTest, MountedVolumeIsListedShownAndDismountedWithoutAQuestion)
    {
        const std::string volume = CreateProgramVolume ("volume.img");

        // A successful quiet mount prints nothing on either stream.
        const ProgramRun mount = MountQuietly (volume);
        EXPECT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
        EXPECT_EQ ("", mount.Output);
        EXPECT_EQ ("", mount.ErrorOutput);
        const SharedPtr<VolumeInfo> mounted = Listed (volume);
        ASSERT_TRUE (mounted);
        // The mount directory is the prefix followed by the slot number: slot 3 gives the prefix
        // plus "3".
        EXPECT_EQ (Mounts.GetMountPrefix() + std::to_string (mounted->SlotNumber), Narrow (mounted->MountPoint));

        // With a volume given, the list holds only that volume's line.
        const ProgramRun list = Run ({ "--non-interactive", "-l", volume });
        EXPECT_EQ (0, list.ExitCode);
        EXPECT_EQ (ListLine (volume) + "\n", list.Output);
        EXPECT_EQ ("", list.ErrorOutput);

        const ProgramRun properties = Run ({ "--non-interactive", "--volume-properties", volume });
        EXPECT_EQ (0, properties.ExitCode) << properties.ErrorOutput;
        // If the marker were missing, find gives npos and substr keeps the whole output, so the
        // comparison would fail on the counter lines instead of passing.
        EXPECT_EQ (Properties (volume, *mounted, "Normal", "No"), properties.Output.substr (0, properties.Output.find ("Data Read since Mount: ")));
        EXPECT_NE (std::string::npos, properties.Output.find ("\nData Written since Mount: ")) << properties.Output;
        // The output ends with an empty line after the last counter line.
        EXPECT_EQ ("\n\n", properties.Output.substr (properties.Output.size() - 2));

        // "-v" makes the dismount confirm on standard output.
        const ProgramRun dismount = Run ({ "--non-interactive", "-v", "-d", volume });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        EXPECT_EQ ("Volume \"" + volume + "\" has been dismounted.\n", dismount.Output);
        EXPECT_EQ ("", dismount.ErrorOutput);
        ExpectNothingLeft();
    }

    TEST_F (ScriptedMountTest, WrongPasswordOrMissingKeyfileFailsWithTheErrorAndMountsNothing)
    {
        const std::string keyfile = Volumes / "keyfile";
        // 32 << 20 bytes is 32 MiB; the volume needs both the keyfile and the password.
        const std::string volume = CreateProgramVolumeWithKeyfile ("volume.img", keyfile, NormalVolume (32 << 20));

        struct Case
        {
            std::vector<std::string> Options;
            std::string ErrorOutput;
        } const cases[] = {
            { { "-p", Password }, WrongPasswordError },
            { { "-p", "not the password", "-k", keyfile }, "Error: Incorrect keyfile(s) and/or password or not a Varnholde volume.\n" },
        };
        // Password alone and keyfile with a wrong password each fail with exit status 1 and their
        // own message, and mount nothing.
        for (const Case& c : cases)
        {
            const ProgramRun mount = MountQuietly (volume, c.Options);
            EXPECT_EQ (1, mount.ExitCode);
            EXPECT_EQ ("", mount.Output);
            EXPECT_EQ (c.ErrorOutput, mount.ErrorOutput);
            EXPECT_FALSE (Listed (volume));
        }

        // Only the right password together with the keyfile mounts.
        const ProgramRun mount = MountQuietly (volume, { "-p", Password, "-k", keyfile });
        EXPECT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
        EXPECT_TRUE (Listed (volume));
    }

    // Every way the parser reads a password option gives the password typed.
    TEST_F (ScriptedMountTest, ThePasswordIsTheOneTypedInEveryFormTheParserReads)
    {
        const std::string volume = CreateProgramVolume ("volume.img");

        const std::vector<std::string> forms[] = {
            { "-p:" + Password },
            { "-fp", Password },
        };
        // "-p:" with the password attached, and "-fp" followed by it as a separate argument.
        for (const std::vector<std::string>& form : forms)
        {
            std::vector<std::string> options (form);
            // Both forms mount without a filesystem; the dismount at the end of each round leaves
            // the volume unmounted for the next form.
            options.push_back ("--filesystem=none");
            const ProgramRun mount = MountQuietly (volume, options);
            // form[0] names the form that failed.
            EXPECT_EQ (0, mount.ExitCode) << form[0] << ": " << mount.ErrorOutput;
            ASSERT_TRUE (Listed (volume)) << form[0];

            const ProgramRun dismount = Run ({ "--non-interactive", "-d", volume });
            ASSERT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        }
    }

    TEST_F (ScriptedMountTest, OuterVolumeMountedWithHiddenVolumeProtectionShowsIt)
    {
        TestVolumeSpec volumeSpec = NormalVolume (32 << 20);
        // A 4 MiB hidden volume inside the 32 MiB outer one, with its own password.
        volumeSpec.HiddenSize = 4 << 20;
        volumeSpec.HiddenPassword = "hidden volume password";
        const std::string volume = CreateProgramVolume ("volume.img", volumeSpec);

        // A wrong protection password fails the whole mount: exit status 1, and the volume is not
        // listed.
        const ProgramRun wrong = Run ({ "--non-interactive", "-p", Password, "--protect-hidden=yes", "--protection-password=not it", volume });
        EXPECT_EQ (1, wrong.ExitCode);
        EXPECT_EQ ("Error: Incorrect password to the protected hidden volume or the hidden volume does not exist.\n", wrong.ErrorOutput);
        EXPECT_FALSE (Listed (volume));

        const ProgramRun mount = Run ({ "--non-interactive", "-p", Password, "--protect-hidden=yes",
            "--protection-password=" + volumeSpec.HiddenPassword, volume });
        ASSERT_EQ (0, mount.ExitCode) << mount.ErrorOutput;

        const ProgramRun properties = Run ({ "--non-interactive", "--volume-properties", volume });
        // With protection on, the type reads Outer, not Normal.
        EXPECT_NE (std::string::npos, properties.Output.find ("\nType: Outer\nRead-Only: No\nHidden Volume Protected: Yes\n")) << properties.Output;
    }

    // A volume in use stays mounted, and the command says so and fails.
    TEST_F (ScriptedMountTest, DismountOfAVolumeInUseFailsAndKeepsItMounted)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        ASSERT_EQ (0, MountQuietly (volume).ExitCode);
        const SharedPtr<VolumeInfo> mounted = Listed (volume);
        ASSERT_TRUE (mounted);

        {
            // The inner block closes the file before the final dismount, which would otherwise
            // fail as well.
            OpenFile busy (Narrow (mounted->MountPoint) + "/busy");
            ASSERT_NE (-1, busy.Descriptor);

            const ProgramRun dismount = Run ({ "--non-interactive", "-d", volume });
            EXPECT_EQ (1, dismount.ExitCode);
            EXPECT_EQ ("", dismount.Output);
            // The test itself holds the file: named, with the way out.
            const std::string told = "Error: Volume \"" + volume + "\" is in use and stays mounted: its mount directory "
                + Narrow (mounted->MountPoint) + " is busy, held by " + std::to_string (getpid()) + " (";
            // find returns 0 only when told is a prefix of the error output.
            EXPECT_EQ (0u, dismount.ErrorOutput.find (told)) << dismount.ErrorOutput;
            EXPECT_NE (std::string::npos, dismount.ErrorOutput.find ("); close what uses it and dismount again, or dismount with -f to cut it off.\n"))
                << dismount.ErrorOutput;
            EXPECT_TRUE (Listed (volume));
        }

        EXPECT_EQ (0, Run ({ "--non-interactive", "-d", volume }).ExitCode);
        ExpectNothingLeft();
    }

    // A server killed together with its watcher leaves its mount: the list
    // shows it as such, and "-d" with its mount directory takes down the
    // filesystem, the loop device and the auxiliary mount. The volume then
    // mounts again and its filesystem checks clean.
    namespace
    {
        void KillServerAndWatcher (const std::string& volume)
        {
            // The watcher is killed first, then the server. The loop polls every 50 ms at most 200
            // times, about ten seconds, and stops once both have stopped.
            const VolumeProcesses processes = VolumeProcesses::Find (volume);
            ASSERT_TRUE (processes.Server.IsRunning());
            ASSERT_TRUE (processes.Watcher.IsRunning());
            processes.Watcher.Kill();
            processes.Server.Kill();
            for (int check = 0; check < 200 && (processes.Server.IsRunning() || processes.Watcher.IsRunning()); ++check)
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
            ASSERT_FALSE (processes.Server.IsRunning() || processes.Watcher.IsRunning());
        }
    }

    TEST_F (ScriptedMountTest, AMountWhoseServerIsGoneIsListedAsSuchAndDismountedByItsDirectoryOrDevice)
    {
        // The unfiltered "-l" below then shows only this test's volume.
        SeeOwnVolumesOnly();
        const std::string volume = CreateProgramVolume ("volume.img");
        ASSERT_EQ (0, MountQuietly (volume).ExitCode);
        const SharedPtr<VolumeInfo> mounted = Listed (volume);
        ASSERT_TRUE (mounted);
        const std::string mountPoint = Narrow (mounted->MountPoint);
        // The file is written and synced while the server runs, so the remount can read it back
        // from the volume.
        std::ofstream (mountPoint + "/kept") << "written before";
        sync();

        KillServerAndWatcher (volume);

        const ProgramRun list = Run ({ "--non-interactive", "-l" });
        EXPECT_EQ (0, list.ExitCode) << list.ErrorOutput;
        // Slot, volume, device and mount directory, then the note that the server is gone.
        EXPECT_EQ (std::to_string (mounted->SlotNumber) + ": " + volume + " " + Narrow (mounted->VirtualDevice) + " " + mountPoint
            + " (server gone: dismount to remove what is left)\n", list.Output);

        // Named by its mount directory, not by the volume path.
        const ProgramRun dismount = Run ({ "--non-interactive", "-d", mountPoint });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        ExpectNothingLeft();

        ASSERT_EQ (0, MountQuietly (volume).ExitCode);
        const SharedPtr<VolumeInfo> remounted = Listed (volume);
        ASSERT_TRUE (remounted);
        // Reads the whole file back through the new mount.
        EXPECT_EQ ("written before", (std::stringstream() << std::ifstream (Narrow (remounted->MountPoint) + "/kept").rdbuf()).str());

        // Stranded again: named by its device this time.
        KillServerAndWatcher (volume);
        // Named by its virtual device this time.
        const ProgramRun byDevice = Run ({ "--non-interactive", "-d", Narrow (remounted->VirtualDevice) });
        EXPECT_EQ (0, byDevice.ExitCode) << byDevice.ErrorOutput;
        ExpectNothingLeft();

        ExpectCleanFilesystem (volume);
    }

    // Of two dismounts of one volume at once, one takes it down; the other
    // finds it gone, at whichever step that was, and says so.
    TEST_F (ScriptedMountTest, OfTwoDismountsAtOnceTheOtherOneSaysNoSuchVolumeIsMounted)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        // Three rounds, since which run wins and when the loser finds the volume gone differ from
        // run to run.
        for (int round = 0; round < 3; ++round)
        {
            SCOPED_TRACE ("round " + std::to_string (round));
            ASSERT_EQ (0, MountQuietly (volume).ExitCode);

            // RunAtOnce starts both dismounts together; the loop below counts how many succeed.
            const std::vector<ProgramRun> runs = RunAtOnce ({ { "--non-interactive", "-d", volume }, { "--non-interactive", "-d", volume } });
            int dismounted = 0;
            for (const ProgramRun& run : runs)
            {
                // The winner prints nothing on standard error.
                if (run.ExitCode == 0)
                {
                    ++dismounted;
                    EXPECT_EQ ("", run.ErrorOutput);
                    continue;
                }
                // The loser fails with exit status 1 and this one message, whatever step it had
                // reached.
                EXPECT_EQ (1, run.ExitCode);
                EXPECT_EQ ("Error: No such volume is mounted.\n", run.ErrorOutput);
            }
            // Exactly one of the two dismounts succeeds.
            EXPECT_EQ (1, dismounted);
            ExpectNothingLeft();
        }
    }

    // Everything mounted goes, newest first; nothing mounted is an error
    // for the list. Other volumes of the machine are out of sight.
    TEST_F (ScriptedMountTest, DismountOfAllVolumesTakesNewestFirstAndRetriesOnceAVolumeInUse)
    {
        SeeOwnVolumesOnly();
        const std::string first = CreateProgramVolume ("first.img");
        const std::string second = CreateProgramVolume ("second.img");
        const std::string third = CreateProgramVolume ("third.img");
        for (const std::string& volume : { first, second, third })
            ASSERT_EQ (0, MountQuietly (volume).ExitCode);

        const ProgramRun list = Run ({ "--non-interactive", "-l" });
        // Listed in mount order, one line each.
        EXPECT_EQ (ListLine (first) + "\n" + ListLine (second) + "\n" + ListLine (third) + "\n", list.Output);

        {
            // Holding a file open on the second volume keeps it busy for the dismount of all
            // volumes.
            OpenFile busy (Narrow (Listed (second)->MountPoint) + "/busy");
            ASSERT_NE (-1, busy.Descriptor);

            // The second pass finds it still in use: the command fails, the others are gone.
            const ProgramRun dismount = Run ({ "--non-interactive", "-v", "-d" });
            EXPECT_EQ (1, dismount.ExitCode);
            EXPECT_EQ ("", dismount.Output);
            // Only the "Error: " prefix is checked, not the rest of the message.
            EXPECT_EQ (0u, dismount.ErrorOutput.find ("Error: ")) << dismount.ErrorOutput;
            EXPECT_FALSE (Listed (first));
            EXPECT_TRUE (Listed (second));
            EXPECT_FALSE (Listed (third));
        }

        // Mounting first and third again makes the order second, first, third, oldest to newest.
        ASSERT_EQ (0, MountQuietly (first).ExitCode);
        ASSERT_EQ (0, MountQuietly (third).ExitCode);
        const ProgramRun dismount = Run ({ "--non-interactive", "-v", "-d" });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        // Newest first: third, then first, then second, the oldest.
        EXPECT_EQ ("Volume \"" + third + "\" has been dismounted.\n"
            "Volume \"" + first + "\" has been dismounted.\n"
            "Volume \"" + second + "\" has been dismounted.\n", dismount.Output);
        ExpectNothingLeft();

        // An empty list is an answer, as the empty token list is.
        const ProgramRun emptyList = Run ({ "--non-interactive", "-l" });
        EXPECT_EQ (0, emptyList.ExitCode);
        EXPECT_EQ ("No volumes mounted.\n", emptyList.Output);
        EXPECT_EQ ("", emptyList.ErrorOutput);
    }
}

namespace Varnholde
{
    // What the core does without asking is told on standard error: a host
    // that can only be read mounted read-only; a slot directory that held
    // something before the mount left in place by a dismount that completes.
    TEST_F (ScriptedMountTest, ReadOnlyFallbackAndAMountDirectoryLeftInPlaceAreWarnedOf)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        // Volumes / "read-only" joins the paths; the view of the volumes directory is placed
        // there.
        const std::string readOnly = Volumes / "read-only";
        std::filesystem::create_directory (readOnly);
        {
            // The view lives only for this block, which dismounts the volume seen through it
            // first.
            BindMount view (Volumes.GetPath(), readOnly, true);
            const std::string viewed = readOnly + "/volume.img";
            const ProgramRun mount = MountQuietly (viewed);
            EXPECT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
            // The mount succeeds with a warning on standard error and nothing on standard output.
            EXPECT_EQ ("Warning: The host file/device \"" + viewed + "\" can only be read: the volume has been mounted read-only.\n", mount.ErrorOutput);
            const SharedPtr<VolumeInfo> mounted = Listed (viewed);
            ASSERT_TRUE (mounted);
            EXPECT_EQ (VolumeProtection::ReadOnly, mounted->Protection);
            EXPECT_EQ (0, Run ({ "--non-interactive", "-d", viewed }).ExitCode);
        }

        // A slot no volume uses; its directory is made, with a file in it, before the mount.
        const std::string slot = std::to_string (FreeSlot());
        const std::string slotDirectory = Mounts.GetMountPrefix() + slot;
        std::filesystem::create_directories (slotDirectory);
        std::ofstream (slotDirectory + "/kept") << "kept";
        // "--slot=" puts the mount in that directory.
        const ProgramRun mount = MountQuietly (volume, { "-p", Password, "--slot=" + slot });
        ASSERT_EQ (0, mount.ExitCode) << mount.ErrorOutput;

        const ProgramRun dismount = Run ({ "--non-interactive", "-d", volume });
        EXPECT_EQ (0, dismount.ExitCode);
        // The dismount succeeds but warns, and leaves the directory and its file in place.
        EXPECT_EQ ("Warning: The mount directory \"" + slotDirectory + "\" is not empty and has been left in place.\n", dismount.ErrorOutput);
        EXPECT_FALSE (Listed (volume));
        EXPECT_TRUE (std::filesystem::is_regular_file (slotDirectory + "/kept"));
        // The test removes the directory itself so that ExpectNothingLeft passes.
        std::filesystem::remove_all (slotDirectory);
        ExpectNothingLeft();
    }
}

namespace Varnholde
{
    // What a creation killed before its filesystem was made leaves: a volume
    // that opens with its password and holds nothing. A mount of it says so,
    // and leaves nothing mounted.
    TEST_F (ScriptedMountTest, AVolumeWithoutAFilesystemIsToldAsAnInterruptedCreationMayLeaveIt)
    {
        // CreateVolume, unlike CreateProgramVolume, yields the volume without a filesystem this
        // test needs.
        const std::string volume = CreateVolume ("unfinished.img");
        const ProgramRun mount = Run ({ "--non-interactive", "--protect-hidden=no", "-p", Password, "-k", "", volume });
        EXPECT_EQ (1, mount.ExitCode);
        // The message on standard error names the causes; the exit status is 1 and nothing stays
        // mounted.
        EXPECT_NE (std::string::npos, mount.ErrorOutput.find ("The volume holds no filesystem: a creation of it that was interrupted may have left it so, "
            "or a header restored from the backup of another volume."))
            << mount.ErrorOutput;
        ExpectNothingLeft();

        // With "--filesystem=none" the same volume mounts, which shows the password opens it.
        const ProgramRun bare = Run ({ "--non-interactive", "--protect-hidden=no", "--filesystem=none", "-p", Password, "-k", "", volume });
        EXPECT_EQ (0, bare.ExitCode) << bare.ErrorOutput;
        EXPECT_EQ (0, Run ({ "--non-interactive", "-d", volume }).ExitCode);
        ExpectNothingLeft();
    }
}
