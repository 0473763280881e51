// The create command never destroys what the user has: an existing file or
// device is replaced only with --force, a mounted volume never, and every
// input is checked before the target is touched.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/core/creator/CreatedVolume.h"
#include "tests/main/create/CreateVolumeFixture.h"
#include "tests/support/DirectoryMounts.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/TerminalSession.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        // The whole standard error expected when the target exists and --force is absent.
        std::string AlreadyExists (const std::string& path)
        {
            return "Error: \"" + path + "\" already exists. Give --force to create the volume over it and lose everything it holds.\n";
        }
    }

    // Each refusal twice: on a new path, which stays free, and with --force
    // over an existing file, whose bytes stay as they were.
    TEST_F (CreateVolumeTest, RefusalsLeaveTheTargetAsItWas)
    {
        // A pipe is neither a regular file nor a character device, so it serves as a bad keyfile
        // and a bad random source.
        const std::string fifo = Volumes / "fifo";
        ASSERT_EQ (0, mkfifo (fifo.c_str(), 0600));
        // Never created, so -k names a path that does not exist.
        const std::string missing = Volumes / "missing.key";

        struct Case
        {
            const char* Name;
            std::vector<std::string> Extra;
            std::string Error;                  // the start of standard error
        };
        // Every row fails on input checks alone, before the program reaches the target.
        const std::vector<Case> cases {
            { "missing keyfile", { "--size=1M", "-k", missing }, "Error: \"" + missing + "\" given with -k, --keyfiles cannot be used: No such file or directory.\n" },
            { "keyfile that is a pipe", { "--size=1M", "-k", fifo },
                "Error: The keyfile \"" + fifo + "\" is neither a regular file nor a directory.\n" },
            { "random source that is a pipe", { "--size=1M", "--random-source=" + fifo },
                "Error: The random source \"" + fifo + "\" is neither a regular file nor a character device.\n" },
            { "more than the free space", { "--size=1000000000000000" }, "Error: Not enough free space: the volume needs " },
            { "too small for ext3", { "--size=299008" },
                "Error: Specified volume size cannot be used with ext3 filesystem. The smallest volume for it is 2.2 MB.\n" },
            { "too small for ext4", { "--size=299008", "--filesystem=ext4" },
                "Error: Specified volume size cannot be used with ext4 filesystem. The smallest volume for it is 384 KB.\n" },
            { "letters behind the size", { "--size=33554432abc" }, "Error: --size does not accept \"33554432abc\"; it accepts a number of bytes, optionally followed by K, M, G or T.\n" },
            { "blank before the size", { "--size= 33554432" }, "Error: --size does not accept \" 33554432\"; it accepts a number of bytes, optionally followed by K, M, G or T.\n" },
            { "negative size", { "--size=-5M" }, "Error: --size does not accept \"-5M\"; it accepts a number of bytes, optionally followed by K, M, G or T.\n" },
            { "unknown filesystem", { "--size=1M", "--filesystem=btrfs" },
                "Error: --filesystem does not accept \"btrfs\" for a new volume; it accepts none, FAT, ext2, ext3 or ext4.\n" },
        };

        // A fixed seed makes the existing file's bytes the same on each run.
        SeededRandom random (2401);
        const std::string existing = Volumes / "existing.img";
        const Bytes content = random.Bytes (1 * MiB);
        WriteWholeFile (existing, content);
        const std::string target = Volumes / "new.img";

        // Every row runs twice, once on the free target and once forced onto the existing file.
        for (const Case& row : cases)
        {
            SCOPED_TRACE (row.Name);

            const ProgramRun created = CreateScripted (target, row.Extra);
            EXPECT_EQ (1, created.ExitCode);
            // Only the prefix is compared, because the free-space message goes on with numbers
            // that depend on the machine.
            EXPECT_EQ (row.Error, created.ErrorOutput.substr (0, row.Error.size())) << created.ErrorOutput;
            // All rows share one target, so a file left by one row would also change what later
            // rows see.
            EXPECT_FALSE (PathExists (target)) << "a refused creation left a file";

            std::vector<std::string> forced = row.Extra;
            forced.push_back ("--force");
            const ProgramRun replaced = CreateScripted (existing, forced);
            EXPECT_EQ (1, replaced.ExitCode);
            EXPECT_EQ (row.Error, replaced.ErrorOutput.substr (0, row.Error.size())) << replaced.ErrorOutput;
            EXPECT_TRUE (ReadWholeFile (existing) == content) << "a refused creation changed the existing file";
        }

        // The options are valid here, so only the existence check can refuse. The whole message
        // and an empty standard output are required.
        const ProgramRun unforced = CreateScripted (existing, { "--size=1M", "--filesystem=FAT" });
        EXPECT_EQ (1, unforced.ExitCode);
        EXPECT_EQ (AlreadyExists (existing), unforced.ErrorOutput);
        EXPECT_EQ ("", unforced.Output);
        EXPECT_TRUE (ReadWholeFile (existing) == content) << "an existing file was replaced without --force";
    }

    // Whatever name it is given by, a mounted volume is not written under
    // its mount: not as a new volume, not as the host of a hidden one, not
    // through the device it is served by.
    TEST_F (CreateVolumeTest, MountedVolumeIsNeverRecreated)
    {
        const std::string path = CreateProgramVolume ("mounted.vrn");
        const ProgramRun mount = Run ({ "--non-interactive", "--protect-hidden=no", "-p", Password, path });
        ASSERT_EQ (0, mount.ExitCode) << mount.ErrorOutput;

        const std::string otherName = Volumes / "other-name.vrn";
        // A hard link gives the mounted file a second name for the same inode.
        ASSERT_EQ (0, link (path.c_str(), otherName.c_str()));
        const SharedPtr<VolumeInfo> mounted = Listed (path);
        ASSERT_TRUE (mounted);
        // The device that serves the mount becomes one more target name.
        const std::string device = StringConverter::ToSingle (std::wstring (mounted->VirtualDevice));

        // Both header areas are kept, the first at the start of the file and the backup at its
        // end, to prove that neither was rewritten.
        const Bytes headers = ReadHost (path, 0, 2 * HeaderAreaSize);
        const uint64 length = FileLength (path);
        const Bytes backupHeaders = ReadHost (path, length - 2 * HeaderAreaSize, 2 * HeaderAreaSize);

        struct Case
        {
            std::string Target;
            std::vector<std::string> Extra;
            std::string Shown;                  // the target as the program names it
        };
        // The rows use the path, the link, a "/./" spelling reported as the plain path, a hidden
        // volume inside the mounted one without --force, and the serving device.
        const std::vector<Case> cases {
            { path, { "--size=1M", "--force" }, path },
            { otherName, { "--size=1M", "--force" }, otherName },
            { Volumes.GetPath() + "/./mounted.vrn", { "--size=1M", "--force" }, path },
            { path, { "--volume-type=hidden", "--size=40960", "--filesystem=none" }, path },
            { device, { "--force", "--filesystem=none" }, device },
        };
        for (const Case& row : cases)
        {
            SCOPED_TRACE (row.Target);
            const ProgramRun run = CreateScripted (row.Target, row.Extra);
            EXPECT_EQ (1, run.ExitCode);
            EXPECT_EQ ("Error: \"" + row.Shown + "\" is a mounted volume and cannot be used to create a volume. Dismount it first.\n",
                run.ErrorOutput);
        }

        // Unchanged headers, unchanged length and a mount still listed show that no refused case
        // wrote anything.
        EXPECT_TRUE (ReadHost (path, 0, 2 * HeaderAreaSize) == headers);
        EXPECT_TRUE (ReadHost (path, length - 2 * HeaderAreaSize, 2 * HeaderAreaSize) == backupHeaders);
        EXPECT_EQ (length, FileLength (path));
        EXPECT_TRUE (Listed (path)) << "the volume is no longer mounted";
        // Only the extra name is removed, and the volume stays under its own path.
        unlink (otherName.c_str());
    }

    // A mount left behind holds its path also when its file was moved away
    // and another file took the name: the new volume could never be mounted
    // there, so nothing is written, made or removed.
    TEST_F (CreateVolumeTest, APathThatALeftoverMountHoldsIsRefusedBeforeAnythingIsWritten)
    {
        const std::string path = CreateProgramVolume ("leftover.vrn");
        const ProgramRun mount = Run ({ "--non-interactive", "--protect-hidden=no", "-p", Password, path });
        ASSERT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
        // The mount remains listed under the old path while the file it serves now lives
        // elsewhere.
        ASSERT_EQ (0, rename (path.c_str(), (Volumes / "moved.vrn").c_str()));
        const std::string refusal = "Error: \"" + path + "\" is a mounted volume and cannot be used to create a volume. Dismount it first.\n";

        // Nothing is at the path now, so the refusal must come from the mount and not from the
        // file.
        const ProgramRun onNothing = CreateScripted (path, { "--size=6M" });
        EXPECT_EQ (1, onNothing.ExitCode);
        EXPECT_EQ ("", onNothing.Output);
        EXPECT_EQ (refusal, onNothing.ErrorOutput);
        EXPECT_FALSE (PathExists (path)) << "a refused creation made a file";

        SeededRandom random (2407);
        const Bytes content = random.Bytes (1 * MiB);
        // A different file now has the mounted name, and --force below would otherwise allow
        // replacing it.
        WriteWholeFile (path, content);
        const ProgramRun onAnother = CreateScripted (path, { "--size=6M", "--force" });
        EXPECT_EQ (1, onAnother.ExitCode);
        EXPECT_EQ ("", onAnother.Output);
        EXPECT_EQ (refusal, onAnother.ErrorOutput);
        EXPECT_TRUE (ReadWholeFile (path) == content) << "a refused creation changed the file";
        // The refusal also leaves the leftover mount in place.
        EXPECT_TRUE (Listed (path)) << "the leftover mount is gone";
    }

    // The mount that makes the new filesystem takes the slot --slot asks
    // for; one that is taken is refused before anything is written.
    TEST_F (CreateVolumeTest, TheFilesystemIsMadeInTheSlotAskedAndATakenSlotIsRefusedFirst)
    {
        const std::string mounted = CreateProgramVolume ("mounted.vrn");
        // The first free slot becomes the taken one once the other volume mounts there.
        const std::string takenSlot = std::to_string (FreeSlot());
        const ProgramRun mount = Run ({ "--non-interactive", "--protect-hidden=no", "-p", Password, "--slot=" + takenSlot, mounted });
        ASSERT_EQ (0, mount.ExitCode) << mount.ErrorOutput;

        const std::string path = Volumes / "new.vrn";
        // Tracked before creation so the temporary mount made during creation is known to the
        // fixture.
        Mounts.Track (path);
        const ProgramRun refused = CreateScripted (path, { "--size=6M", "--slot=" + takenSlot });
        EXPECT_EQ (1, refused.ExitCode);
        EXPECT_EQ ("", refused.Output);
        // The refusal names the slot and the volume that holds it. No file may be made.
        EXPECT_EQ ("Error: Volume slot " + takenSlot + " is unavailable: the volume \"" + mounted + "\" is mounted in it.\n", refused.ErrorOutput);
        EXPECT_FALSE (PathExists (path)) << "a refused creation made a file";

        // The temporary mount lasts the seconds mkfs and the settling take.
        const VolumeSlotNumber askedSlot = FreeSlot();
        TerminalSession terminal;
        // The creation runs in a terminal session so the test can poll while it runs.
        terminal.Start (CreateCommand (path, { "--size=6M", "--slot=" + std::to_string (askedSlot) }));
        SharedPtr<VolumeInfo> temporaryMount;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
        // Polls every 20 ms for up to 60 s and keeps the first listing found, the temporary mount.
        while (!(temporaryMount = Listed (path)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        EXPECT_EQ (0, terminal.WaitForExit (std::chrono::seconds (60))) << terminal.Screen();
        ASSERT_TRUE (temporaryMount) << "never mounted for its filesystem\n" << terminal.Screen();
        EXPECT_EQ (askedSlot, temporaryMount->SlotNumber);
        // After the program exits, its temporary mount is gone.
        EXPECT_FALSE (Listed (path));
    }

    // A device whose filesystem is mounted is not a target either.
    TEST_F (CreateVolumeTest, DeviceWithAMountedFilesystemIsRefused)
    {
        LoopDevice device (2 * MiB);
        const std::string mountPoint = Volumes / "mnt";
        ASSERT_EQ (0, mkdir (mountPoint.c_str(), 0700));
        DirectoryMounts mounts (mountPoint);
        PrepareFatTools();
        // The device gets a real filesystem that the kernel can mount.
        Tool ("mkfs.ext2", { "-q", "--", device.GetPath() });
        // Read-only, so that only the program could change the device: a
        // writable filesystem writes metadata of its own back (flags, times)
        // whenever the kernel flushes it.
        Tool ("mount", { "-o", "ro", "--", device.GetPath(), mountPoint });

        // Only the header area is compared, since that is where a created volume would write
        // first.
        const Bytes before = ReadHost (device.GetPath(), 0, 2 * HeaderAreaSize);
        const ProgramRun run = CreateScripted (device.GetPath(), { "--force", "--filesystem=none", "--quick" });
        EXPECT_EQ (1, run.ExitCode);
        EXPECT_EQ ("Error: \"" + device.GetPath() + "\" is a mounted volume and cannot be used to create a volume. Dismount it first.\n",
            run.ErrorOutput);
        EXPECT_TRUE (ReadHost (device.GetPath(), 0, 2 * HeaderAreaSize) == before);
    }

    // A whole disk holds its partitions: while one of them carries a mounted
    // filesystem or a mounted volume, the disk is not written either.
    TEST_F (CreateVolumeTest, DeviceWhosePartitionIsInUseIsRefused)
    {
        // A 4 MiB disk with 512-byte sectors and one partition.
        LoopDevice disk (4 * MiB, 512, { { 2048, 4096 } });
        const std::string partition = disk.GetPartitionPath (1);
        const std::string mountPoint = Volumes / "mnt";
        ASSERT_EQ (0, mkdir (mountPoint.c_str(), 0700));
        const std::string refusal = "Error: \"" + disk.GetPath() + "\" is a mounted volume and cannot be used to create a volume. Dismount it first.\n";
        PrepareFatTools();

        {
            DirectoryMounts mounts (mountPoint);
            Tool ("mkfs.ext2", { "-q", "--", partition });
            Tool ("mount", { "-o", "ro", "--", partition, mountPoint });

            // The whole disk is compared, so a write anywhere on it counts, the partition
            // included.
            const Bytes before = ReadHost (disk.GetPath(), 0, 4 * MiB);
            const ProgramRun run = CreateScripted (disk.GetPath(), { "--force", "--filesystem=none", "--quick" });
            EXPECT_EQ (1, run.ExitCode);
            EXPECT_EQ (refusal, run.ErrorOutput);
            EXPECT_TRUE (ReadHost (disk.GetPath(), 0, 4 * MiB) == before) << "the disk under the mounted partition was written";
        }

        // A volume on the partition lets the second check hold the disk through a mounted volume
        // instead of a filesystem.
        const ProgramRun created = CreateScripted (partition, { "--force", "--filesystem=none", "--quick" });
        ASSERT_EQ (0, created.ExitCode) << created.ErrorOutput;
        // Mounted with --filesystem=none, so the only thing holding the partition is the mounted
        // volume itself.
        const ProgramRun mount = Run ({ "--non-interactive", "--protect-hidden=no", "--filesystem=none", "-p", Password, partition });
        ASSERT_EQ (0, mount.ExitCode) << mount.ErrorOutput;

        const Bytes before = ReadHost (disk.GetPath(), 0, 4 * MiB);
        const ProgramRun run = CreateScripted (disk.GetPath(), { "--force", "--filesystem=none", "--quick" });
        EXPECT_EQ (1, run.ExitCode);
        EXPECT_EQ (refusal, run.ErrorOutput);
        EXPECT_TRUE (ReadHost (disk.GetPath(), 0, 4 * MiB) == before) << "the disk under the mounted volume was written";
        // The refusal on the disk must not dismount the volume on its partition.
        EXPECT_TRUE (Listed (partition)) << "the volume is no longer mounted";
        // Before the disk goes: a partition held open keeps it bound.
        EXPECT_EQ (0, Run ({ "--non-interactive", "-d", partition }).ExitCode);
    }

    // --force replaces an existing file, and --filesystem=ext4 makes ext4,
    // whose root directory is the creator's.
    TEST_F (CreateVolumeTest, ForcedCreationReplacesAFileWithTheFilesystemAsked)
    {
        const std::string path = Volumes / "volume.img";
        SeededRandom random (2402);
        // A 64 KiB file stands in the way, so success needs --force.
        WriteWholeFile (path, random.Bytes (64 * KiB));
        Mounts.Track (path);

        const ProgramRun run = CreateScripted (path, { "--size=6M", "--filesystem=ext4", "--force" });
        EXPECT_EQ (0, run.ExitCode) << run.ErrorOutput;
        // 6 MB is 6 * 1048576 = 6291456 bytes, both printed in the summary line.
        EXPECT_NE (std::string::npos, run.Output.find ("\nVolume size: 6.0 MB (6291456 bytes)\n")) << run.Output;
        // The new length is exactly 6 MiB, not the old 64 KiB, so the old file was replaced and
        // not appended to.
        EXPECT_EQ (6 * MiB, FileLength (path));

        const MountedFilesystem filesystem = InspectMountedFilesystem (path, Password);
        EXPECT_EQ ("ext4", filesystem.Type);
        // The new filesystem's root holds only lost+found.
        EXPECT_EQ (std::vector<std::string> { "lost+found" }, filesystem.Entries);
        // If stat had failed, RootOwner would stay uid_t(-1) and fail this check as well.
        EXPECT_EQ (0u, filesystem.RootOwner);
    }
}
