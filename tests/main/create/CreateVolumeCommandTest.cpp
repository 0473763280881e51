// The create command of the built program as a script runs it
// ("--non-interactive", everything on the command line) and as a dialogue
// fed line by line on standard input: the volume it leaves, judged by the
// volume layer, dosfstools and mtools, or mounted through the program.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/core/creator/CreatedVolume.h"
#include "tests/main/create/CreateVolumeFixture.h"
#include "tests/support/KernelVfat.h"
#include "tests/support/LoopDevice.h"
#include "volume/VolumeLayout.h"

namespace Varnholde
{
    namespace
    {
        // Makes a file of exactly size zero bytes by seeking to the last byte and writing one
        // zero. The callers here give 348160 and 348159.
        void WriteZeros (const std::string& path, uint64 size)
        {
            std::ofstream file (path, std::ios::binary);
            file.seekp (static_cast<std::streamoff> (size) - 1);
            file.put (0);
        }

        size_t CountOf (const std::string& text, const std::string& part)
        {
            size_t count = 0;
            // Each search resumes after the end of the previous match, so matches never overlap:
            // "aaaa" holds "aa" twice, not three times.
            for (size_t at = text.find (part); at != std::string::npos; at = text.find (part, at + part.size()))
                ++count;
            return count;
        }

        // In a log the progress is whole lines, the last at 100 percent,
        // then the success message.
        void ExpectCreated (const ProgramRun& run, const std::string& message)
        {
            EXPECT_EQ (0, run.ExitCode) << run.ErrorOutput;
            EXPECT_EQ ("", run.ErrorOutput);
            // No carriage return means progress lines are never rewritten in place, as a terminal
            // would show them.
            EXPECT_EQ (std::string::npos, run.Output.find ('\r')) << run.Output;
            // The leading newline makes the match start a line, and rfind takes the last 100
            // percent line.
            const size_t lastProgress = run.Output.rfind ("\nDone: 100.000%  Speed: ");
            ASSERT_NE (std::string::npos, lastProgress) << run.Output;
            // From the newline ending that progress line, the rest must be that newline, two blank
            // lines, then the message and nothing after it.
            EXPECT_EQ ("\n\n\n" + message, run.Output.substr (run.Output.find ('\n', lastProgress + 1))) << run.Output;
        }
    }

    TEST_F (CreateVolumeTest, ScriptedFatVolumeIsCleanAndKeepsFiles)
    {
        PrepareFatTools();
        const std::string path = Volumes / "volume.img";

        ExpectCreated (CreateScripted (path, { "--size=1048576", "--filesystem=FAT" }), CreatedMessage);

        // The file is exactly the requested size, since 1048576 is already a whole number of
        // sectors.
        EXPECT_EQ (1 * MiB, FileLength (path));
        SharedPtr<Volume> volume = OpenCreatedVolume (path, Password);
        EXPECT_EQ (VolumeType::Normal, volume->GetType());
        EXPECT_EQ (L"GOST 28147-89", volume->GetEncryptionAlgorithm()->GetName());
        // Drops this reference to the volume before the round trip works on the same file.
        volume.Reset();

        SeededRandom random (1813);
        ExpectFatRoundTrip (path, Password, Volumes.GetPath(), random);
    }

    // The system clock set back while the volume is made: the program ends
    // once the volume is done, its progress complete, whatever the wall
    // clock says meanwhile.
    TEST_F (CreateVolumeTest, ScriptedCreationEndsWhileTheWallClockGoesBack)
    {
        const std::string path = Volumes / "volume.img";
        // AddressSanitizer would refuse to start behind a library loaded before its own.
        const char* sanitizerOptions = std::getenv ("ASAN_OPTIONS");
        // env runs the program with the preload set. Any ASAN_OPTIONS already present are kept and
        // joined with ':', so "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0",
        // and with none set only "verify_asan_link_order=0" is passed.
        const std::vector<std::string> wallClockGoingBack { "/usr/bin/env", "LD_PRELOAD=" VARNHOLDE_WALL_CLOCK_GOING_BACK,
            "ASAN_OPTIONS=" + (sanitizerOptions ? std::string (sanitizerOptions) + ":" : std::string()) + "verify_asan_link_order=0" };

        ExpectCreated (RunThrough (wallClockGoingBack, CreateArguments (path, { "--size=1048576", "--filesystem=FAT" })), CreatedMessage);

        SharedPtr<Volume> volume = OpenCreatedVolume (path, Password);
        EXPECT_EQ (VolumeType::Normal, volume->GetType());
    }

    TEST_F (CreateVolumeTest, ScriptedWithoutFilesystemMakesExt3AndLeavesNothingMounted)
    {
        const std::string path = Volumes / "volume.img";
        Mounts.Track (path);

        ExpectCreated (CreateScripted (path, { "--size=6291456" }), CreatedMessage);
        // The ext3 filesystem is made through a mount of the program's own, and none of its mounts
        // may outlive the run.
        EXPECT_TRUE (OwnMountedVolumes().empty());

        const MountedFilesystem filesystem = InspectMountedFilesystem (path, Password);
        EXPECT_EQ ("ext3", filesystem.Type);
        // A freshly made filesystem holds only lost+found.
        EXPECT_EQ (std::vector<std::string> { "lost+found" }, filesystem.Entries);
    }

    // ext3 is ext2 with a journal: a volume too small for the journal is
    // refused, not made with a filesystem that is no ext3.
    TEST_F (CreateVolumeTest, Ext3VolumeHasItsJournalOrIsRefused)
    {
        const std::string refused = Volumes / "refused.img";
        const ProgramRun small = CreateScripted (refused, { "--size=2M", "--filesystem=ext3" });
        EXPECT_EQ (1, small.ExitCode);
        // 2 MiB is below the 2.2 MB that the journal needs, so nothing is created.
        EXPECT_EQ ("Error: Specified volume size cannot be used with ext3 filesystem. The smallest volume for it is 2.2 MB.\n", small.ErrorOutput);
        // access fails here, so the refusal came before the volume file was made.
        EXPECT_NE (0, access (refused.c_str(), F_OK)) << "the refused volume was made";

        const std::string path = Volumes / "volume.img";
        Mounts.Track (path);
        // 2304K is 2359296 bytes, or 2.25 MiB, which is at or above the stated minimum.
        ExpectCreated (CreateScripted (path, { "--size=2304K", "--filesystem=ext3" }), CreatedMessage);
        EXPECT_EQ ("ext3", InspectMountedFilesystem (path, Password).Type);
    }

    TEST_F (CreateVolumeTest, ScriptedHiddenVolumeInsideOuterVolume)
    {
        PrepareFatTools();
        const std::string path = Volumes / "volume.img";
        const std::string hiddenPassword = "hidden password";

        ExpectCreated (CreateScripted (path, { "--size=2097152", "--filesystem=none" }), CreatedMessage);
        // --force is needed because no outer password is given, so the outer volume's free end is
        // never checked.
        ProgramRun hidden = Run ({ "--non-interactive", "-c", path, "--volume-type=hidden", "--size=524288", "--filesystem=FAT",
            "--encryption=Gost Grasshopper", "--hash=GOST R 34.11-2012", "-p", hiddenPassword, "--random-source=" + RandomSource, "--force" });
        EXPECT_EQ (0, hidden.ExitCode) << hidden.ErrorOutput;
        EXPECT_NE (std::string::npos, hidden.Output.find ("The hidden Varnholde volume has been successfully created and is ready for use."))
            << hidden.Output;
        // The hidden-volume warning follows a blank line after the success message.
        EXPECT_NE (std::string::npos, hidden.Output.find ("\n\nWARNING: IF YOU DO NOT PROTECT THE HIDDEN VOLUME")) << hidden.Output;

        EXPECT_EQ (2 * MiB, FileLength (path));
        SharedPtr<Volume> volume = OpenCreatedVolume (path, hiddenPassword);
        EXPECT_EQ (VolumeType::Hidden, volume->GetType());
        // The hidden volume's data size is what the hidden layout allows for the 512 KiB
        // requested, not the full 512 KiB.
        EXPECT_EQ (VolumeLayoutV2Hidden().GetMaxDataSize (512 * KiB), volume->GetSize());
        EXPECT_EQ (L"Gost Grasshopper", volume->GetEncryptionAlgorithm()->GetName());
        volume.Reset();
        // The outer volume still opens as a normal volume with its own password, so its header
        // survived the hidden volume's creation.
        EXPECT_EQ (VolumeType::Normal, OpenCreatedVolume (path, Password)->GetType());

        SeededRandom random (1814);
        ExpectFatRoundTrip (path, hiddenPassword, Volumes.GetPath(), random);
    }

    TEST_F (CreateVolumeTest, ScriptedSizeIsRaisedToWholeSectors)
    {
        const std::string path = Volumes / "volume.img";
        // 298497 is one byte above 583 sectors of 512 bytes, so it is raised to 584 sectors,
        // 299008 bytes, which is also the smallest size accepted.
        ExpectCreated (CreateScripted (path, { "--size=298497", "--filesystem=none" }), CreatedMessage);
        EXPECT_EQ (299008u, FileLength (path));
    }

    TEST_F (CreateVolumeTest, ScriptedRefusals)
    {
        const std::string host = Volumes / "host.img";
        const std::string smallHost = Volumes / "small.img";
        // 348160 bytes is 340 KiB, the smallest outer volume allowed. The second host is one byte
        // short of that.
        WriteZeros (host, 348160);
        WriteZeros (smallHost, 348159);

        struct Case
        {
            const char* Name;
            std::string Path;
            std::vector<std::string> Extra;
            std::string Error;
        };
        const std::string target = Volumes / "new.img";
        // The boundary rows sit one sector away from their limits. 298496 is 512 below the 299008
        // minimum, and 49664 is 512 above the 49152 maximum for a 340 KiB host. The FAT row is
        // 2^41 + 1 MiB bytes, which is 2048 sectors of 512 bytes beyond 2^32.
        const std::vector<Case> cases {
            { "size missing", target, { }, "Error: A required argument is missing:\n--size\n" },
            { "random source missing", target, { "--size=1048576", "--random-source=" + (Volumes / "missing.bin") },
                "Error: \"" + (Volumes / "missing.bin") + "\" given with --random-source cannot be used: No such file or directory.\n" },
            { "one sector below the minimum", target, { "--size=298496" }, "Error: Incorrect volume size: --size must be at least 299008 bytes.\n" },
            { "ten bytes", target, { "--size=10" }, "Error: Incorrect volume size: --size must be at least 299008 bytes.\n" },
            { "no bytes", target, { "--size=0" }, "Error: Incorrect volume size: --size must be at least 299008 bytes.\n" },
            { "no password and no keyfile", target, { "--size=4194304", "-p", "" }, "Error: Password cannot be empty when no keyfile is specified\n" },
            { "FAT beyond 2^32 sectors", target, { "--size=2199024304128", "--filesystem=FAT" },
                "Error: Specified volume size cannot be used with FAT filesystem.\n" },
            { "hidden without a host", target, { "--volume-type=hidden", "--size=40960" },
                "Error: Hidden volume can be created only in an existing file or device.\n" },
            { "hidden in a small host", smallHost, { "--volume-type=hidden", "--size=40960" }, "Error: Minimum outer volume size is 340 KB.\n" },
            { "hidden beyond its maximum", host, { "--volume-type=hidden", "--size=49664" },
                "Error: Incorrect volume size: --size must be at most 49152 bytes.\n" },
        };

        for (const Case& row : cases)
        {
            const ProgramRun run = CreateScripted (row.Path, row.Extra);
            EXPECT_EQ (1, run.ExitCode) << row.Name;
            EXPECT_EQ (row.Error, run.ErrorOutput) << row.Name;
            // A refused run prints nothing to standard output, only the error.
            EXPECT_EQ ("", run.Output) << row.Name;
        }

        struct stat status;
        // No refusal created the new volume's file.
        EXPECT_NE (0, stat (target.c_str(), &status)) << "a refused volume left a file";
        // The host's length is unchanged by the refused hidden volume.
        EXPECT_EQ (348160u, FileLength (host));
    }

    // A hidden volume that its outer volume's password and keyfiles open
    // could never be reached: refused before the host is written. Other
    // keyfiles, or none where the outer one has some, make it another.
    TEST_F (CreateVolumeTest, AHiddenVolumeIsNeverOpenedByItsOuterVolumesPasswordAndKeyfiles)
    {
        const std::string keyfile = Volumes / "keyfile";
        std::ofstream (keyfile) << "the outer volume's keyfile";
        const std::string path = Volumes / "outer.img";
        // The outer volume is opened by the fixture's password together with this keyfile.
        ASSERT_EQ (0, CreateScripted (path, { "--size=1048576", "--filesystem=none", "-k", keyfile }).ExitCode);

        const std::vector<std::string> hidden { "--volume-type=hidden", "--size=262144", "--filesystem=none", "--force" };
        const Bytes before = ReadWholeFile (path);
        std::vector<std::string> same = hidden;
        same.insert (same.end(), { "-k", keyfile });
        const ProgramRun refused = CreateScripted (path, same);
        EXPECT_EQ (1, refused.ExitCode);
        // Because of --force, the overwrite warning comes first. The refusal follows, and the exit
        // code is still 1.
        EXPECT_EQ ("Warning: The hidden volume is written over the last 256 KB (262144 bytes) of the outer volume \"" + path + "\", and nothing "
            "shows that the outer volume's files leave that part free: whatever they hold there is overwritten.\n"
            "Error: The password and keyfiles of the hidden volume open its outer volume, so the hidden volume could never be reached: "
            "choose others.\n", refused.ErrorOutput);
        EXPECT_TRUE (before == ReadWholeFile (path)) << "the host was written";

        std::vector<std::string> withoutKeyfile = hidden;
        // An empty -k gives the hidden volume no keyfile, so its credentials differ from the outer
        // volume's even with the same password.
        withoutKeyfile.insert (withoutKeyfile.end(), { "-k", "" });
        const ProgramRun created = CreateScripted (path, withoutKeyfile);
        EXPECT_EQ (0, created.ExitCode) << created.ErrorOutput;
        // The password alone now reaches the hidden volume, because the outer volume also needs
        // its keyfile.
        EXPECT_EQ (VolumeType::Hidden, OpenCreatedVolume (path, Password)->GetType());
    }

    TEST_F (CreateVolumeTest, ScriptedHiddenVolumeAtTheMaximumOfTheSmallestHost)
    {
        const std::string host = Volumes / "host.img";
        ExpectCreated (CreateScripted (Volumes / "outer.img", { "--size=348160", "--filesystem=none" }), CreatedMessage);
        ASSERT_EQ (0, rename ((Volumes / "outer.img").c_str(), host.c_str()));

        // 49152 is exactly the largest hidden size that the refusals test allows in a 340 KiB
        // host.
        const ProgramRun run = CreateScripted (host, { "--volume-type=hidden", "--size=49152", "--filesystem=FAT", "-p", "hidden password", "--force" });
        EXPECT_EQ (0, run.ExitCode) << run.ErrorOutput;
        EXPECT_EQ (VolumeLayoutV2Hidden().GetMaxDataSize (49152), OpenCreatedVolume (host, "hidden password")->GetSize());
    }

    // The dialogue read from a script: every value answered, the size first
    // refused (each time with a message, and asked again), random characters
    // typed in two lines.
    class CreateVolumeDialogueTest : public CreateVolumeTest, public ::testing::WithParamInterface<std::pair<std::string, std::string>> { };

    TEST_P (CreateVolumeDialogueTest, AnsweredDialogueMakesTheChosenExtFilesystem)
    {
        const std::string path = Volumes / "volume.img";
        Mounts.Track (path);
        // The eight size answers are meant to be refused in order, except the last: "5k" is 5120
        // bytes, below the minimum, and "10mb" is taken as 10 MiB.
        const std::string input = std::string ("\n")        // volume type: normal
            // size: below the minimum; 2^64 + 1 GiB, too large rather than
            // wrapped to 1 GiB; no number; 5 KiB in lower case; a sign;
            // letters behind; a blank before; 10 MiB with a unit in lower case
            + "1K\n" + "17179869185G\n" + "x\n" + "5k\n" + "-5M\n" + "33554432abc\n" + " 33554432\n" + "10mb\n"
            + "2\n"                                         // Gost Grasshopper
            + "\n"                                          // GOST R 34.11-2012
            + GetParam().first + "\n"                       // filesystem
            + "dialogue secret\n" + "dialogue secret\n"     // password twice
            + "\n"                                          // no keyfiles
            + std::string (100, 'q') + "\n" + std::string (300, 'w') + "\n";

        const ProgramRun run = Run ({ "-c", path }, input);
        EXPECT_EQ (0, run.ExitCode) << run.ErrorOutput;
        const std::string noSize = "\" is no volume size. Enter a number, optionally followed by K, M, G or T.\n";
        // Each refused size prints one error and the question is asked again. 17179869185G is 2^64
        // + 2^30 bytes, so it reports the maximum rather than wrapping to 1 GiB. The line that
        // ends with 10mb gives no error.
        EXPECT_EQ ("Error: Minimum volume size is 292 KB.\nError: Maximum volume size is 8191 PB.\nError: \"x" + noSize
            + "Error: Minimum volume size is 292 KB.\nError: \"-5M" + noSize + "Error: \"33554432abc" + noSize + "Error: \" 33554432" + noSize,
            run.ErrorOutput);
        // There are eight size answers, so the question must appear eight times, once for each
        // answer.
        EXPECT_EQ (8u, CountOf (run.Output, "\nEnter volume size (sizeK/size[M]/sizeG/sizeT): ")) << "asked once per answer";
        for (const char* expected : { "Volume type:\n 1) Normal\n 2) Hidden\nSelect [1]: ",
            "\nEnter volume size (sizeK/size[M]/sizeG/sizeT): ",
            "\nEncryption algorithm:\n 1) GOST 28147-89\n 2) Gost Grasshopper\nSelect [1]: ",
            "\nHash algorithm:\n 1) GOST R 34.11-2012\n 2) GOST R 34.11-94\n 3) Whirlpool\nSelect [1]: ",
            KernelOffersVfat() ? "\nFilesystem:\n 1) None\n 2) FAT\n 3) Linux Ext2\n 4) Linux Ext3\n 5) Linux Ext4\nSelect [2]: "
                : "\nFilesystem:\n 1) None\n 2) FAT (this kernel cannot mount it: no vfat)\n 3) Linux Ext2\n 4) Linux Ext3\n 5) Linux Ext4\nSelect [4]: ",
            "\nPlease type at least 320 randomly chosen characters and then press Enter:\n",
            "Characters remaining: 220\n", "\nVolume size: 10.0 MB (10485760 bytes)\n" })
        {
            EXPECT_NE (std::string::npos, run.Output.find (expected)) << expected << "\n--- in ---\n" << run.Output;
        }
        // The password is never echoed into the output.
        EXPECT_EQ (std::string::npos, run.Output.find ("dialogue secret"));
        EXPECT_EQ (10 * MiB, FileLength (path));

        const MountedFilesystem filesystem = InspectMountedFilesystem (path, "dialogue secret");
        EXPECT_EQ (GetParam().second, filesystem.Type);
        EXPECT_EQ (std::vector<std::string> { "lost+found" }, filesystem.Entries);
    }

    INSTANTIATE_TEST_SUITE_P (ExtFilesystems, CreateVolumeDialogueTest,
        ::testing::Values (std::make_pair ("3", "ext2"), std::make_pair ("5", "ext4")),
        [] (const ::testing::TestParamInfo<std::pair<std::string, std::string>>& parameter) { return parameter.param.second; });

    TEST_F (CreateVolumeTest, DeviceHostedVolumeTakesTheWholeDevice)
    {
        PrepareFatTools();
        // A 2 MiB loop device with 4096-byte sectors.
        LoopDevice device (2 * MiB, 4096);

        // A device always exists: a script replaces what it holds only with --force.
        const ProgramRun unforced = CreateScripted (device.GetPath(), { "--filesystem=FAT", "--quick" });
        EXPECT_EQ (1, unforced.ExitCode);
        EXPECT_EQ ("Error: \"" + device.GetPath() + "\" already exists. Give --force to create the volume over it and lose everything it holds.\n",
            unforced.ErrorOutput);

        // Even with --force, a size is refused for a device, because the volume always takes the
        // whole device.
        const ProgramRun sized = CreateScripted (device.GetPath(), { "--size=1048576", "--filesystem=FAT", "--force" });
        EXPECT_EQ (1, sized.ExitCode);
        EXPECT_EQ ("Error: Volume size cannot be changed for device-hosted volumes.\n", sized.ErrorOutput);

        ExpectCreated (CreateScripted (device.GetPath(), { "--filesystem=FAT", "--quick", "--force" }), CreatedMessage);
        SharedPtr<Volume> volume = OpenCreatedVolume (device.GetPath(), Password);
        // The volume takes its sector size from the device, 4096 rather than 512.
        EXPECT_EQ (4096u, volume->GetSectorSize());
        // The data size is the device size less four header areas.
        EXPECT_EQ (2 * MiB - 4 * HeaderAreaSize, volume->GetSize());
    }
}
