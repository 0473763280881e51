/*
 * Mounts a volume through ServedVolume and checks, with plain system calls, what the server shows.
 * It covers the mode, owner and size of the root and its two files, the listing, what another user
 * may reach, and reads and writes of the image file compared with what Volume decrypts. The
 * control file is read back through ReadControl into a VolumeInfo, whose counters are compared
 * before and after reads and writes. RunAsUser forks and switches to a given uid and gid, and the
 * "no sudo" row expects owner 0, so the tests assume they run as root. Each test, or each row,
 * builds its own ServedVolume, so no served state carries from one to the next.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fuse/FuseService.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "tests/core/mount/FuseServiceTestSupport.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/mount/ServedVolume.h"

// The two files of a served volume, met the way the loop driver, the core
// and other users meet them: through the kernel, with plain system calls.
namespace Varnholde
{
    using namespace FuseServiceTesting;

    namespace
    {
        const uid_t OtherUser = 65534;      // "nobody": neither root nor the mounting user

        // Wall-clock time in microseconds since the epoch: seconds times a million plus the
        // microsecond part, e.g. 2 s and 5 µs give 2000005. It brackets the mount so that
        // SerialInstanceNumber can be checked to fall inside it.
        uint64_t Microseconds ()
        {
            timeval now;
            gettimeofday (&now, nullptr);
            return static_cast<uint64_t> (now.tv_sec) * 1000000 + static_cast<uint64_t> (now.tv_usec);
        }

        // VolumeInfo holds wide strings, while ServedVolume gives narrow paths; this converts so
        // the two can be compared directly.
        std::string Narrow (const std::wstring& text)
        {
            return StringConverter::ToSingle (text);
        }
    }

    // Owner and group: the mounting user, the one who asked through sudo
    // when SUDO_UID says so, otherwise the server's own ids. That user
    // reads both files.
    TEST (FuseServiceTest, FilesBelongToTheMountingUser)
    {
        // Each row pairs the SUDO_UID and SUDO_GID values passed to the server with the owner and
        // group it should report. Where a value is absent or not a number, 0 is expected, since
        // the test process itself runs as root.
        const struct Row
        {
            const char* Case;
            std::optional<std::string> SudoUserId;
            std::optional<std::string> SudoGroupId;
            uid_t Owner;
            gid_t Group;
        } rows[] = {
            { "no sudo", std::nullopt, std::nullopt, 0, 0 },
            { "sudo user and group", std::string ("1000"), std::string ("1000"), 1000, 1000 },
            { "sudo user only", std::string ("1000"), std::nullopt, 1000, 0 },
            { "sudo user no number", std::string ("someone"), std::string ("1000"), 0, 0 },
            { "sudo group no number", std::string ("1000"), std::string ("staff"), 1000, 0 },
            // Cut to 32 bits these would be 1000: beyond the ids, they are no number.
            { "sudo user beyond 32 bits", std::string ("4294968296"), std::string ("1000"), 0, 0 },
            { "sudo group beyond 32 bits", std::string ("1000"), std::string ("4294968296"), 1000, 0 },
        };

        for (const Row& row : rows)
        {
            SCOPED_TRACE (row.Case);
            ServedVolumeOptions options;
            options.SudoUserId = row.SudoUserId;
            options.SudoGroupId = row.SudoGroupId;
            ServedVolume served (options);
            // The control file's size depends on what is serialized into it, so it is measured
            // first and then used as the expected st_size.
            const size_t controlSize = ReadWhole (served.GetControlPath()).size();

            // Expected stat results per path: the root is a directory with mode 0500 and 2 links,
            // and both files are regular with mode 0600.
            const struct ServedFile
            {
                std::string Path;
                mode_t Mode;
                nlink_t Links;
                off_t Size;
            } files[] = {
                { served.GetMountPoint(), S_IFDIR | 0500, 2, 0 },
                { served.GetImagePath(), S_IFREG | 0600, 1, static_cast<off_t> (DataSize) },
                { served.GetControlPath(), S_IFREG | 0600, 1, static_cast<off_t> (controlSize) },
            };

            for (const ServedFile& file : files)
            {
                SCOPED_TRACE (file.Path);
                struct stat status;
                ASSERT_EQ (0, stat (file.Path.c_str(), &status)) << std::strerror (errno);
                EXPECT_EQ (file.Mode, status.st_mode);
                EXPECT_EQ (file.Links, status.st_nlink);
                EXPECT_EQ (file.Size, status.st_size);
                EXPECT_EQ (row.Owner, status.st_uid);
                EXPECT_EQ (row.Group, status.st_gid);
            }

            // A root owner needs no separate check. For any other owner, a child enters the mount
            // point as root, becomes that user, and reads "control" and "volume" by relative name;
            // the volume read asks for 4096 bytes at offset 0 and should get all of them.
            if (row.Owner != 0)
            {
                EXPECT_EQ ("control " + std::to_string (controlSize) + " volume 4096", RunAsUser (row.Owner, row.Group, served.GetMountPoint(), [] {
                    return "control " + std::to_string (ReadWhole ("control").size()) + " volume " + std::to_string (ReadAt ("volume", 0, 4096).Data.size());
                }));
            }
        }
    }

    TEST (FuseServiceTest, ListingGivesTheTwoFilesAfterTheDots)
    {
        ServedVolume served;
        // The test as a whole compares the names in readdir order, so both the order and the
        // absence of any other entry matter.
        DIR* directory = opendir (served.GetMountPoint().c_str());
        ASSERT_NE (nullptr, directory) << std::strerror (errno);

        std::vector<std::string> names;
        // readdir returns null at the end of the directory, which ends the loop.
        while (const dirent* entry = readdir (directory))
            names.push_back (entry->d_name);
        closedir (directory);

        EXPECT_EQ ((std::vector<std::string> { ".", "..", "volume", "control" }), names);
    }

    // Another user may see that the directory is there, nothing more. The
    // user looks in from the parent directory: inside the root, whose mode
    // admits its owner alone, the kernel refuses even a lookup of ".".
    TEST (FuseServiceTest, AnotherUserCanStatTheRootAndNothingElse)
    {
        ServedVolume served;
        const std::string mountPoint = served.GetMountPoint();
        // Splitting at the last '/', e.g. "/tmp/t/mnt" gives name "mnt" and parent "/tmp/t".
        const std::string name = mountPoint.substr (mountPoint.rfind ('/') + 1);
        const std::string parent = mountPoint.substr (0, mountPoint.rfind ('/'));
        // 0711 gives others search permission without read permission, so the other user can look
        // up the mount point by name but cannot list the parent.
        ASSERT_EQ (0, chmod (parent.c_str(), 0711)) << "the test's own directory, open for the lookup";

        // Only stat succeeds, showing octal mode 40500, a directory with mode 0500. Every other
        // attempt gives 13, which is EACCES on Linux.
        EXPECT_EQ ("stat 0 mode 40500 listing 13 volume 13 control 13 access 13", RunAsUser (OtherUser, OtherUser, parent, [&name] {
            // Zeroed so that if stat fails, the mode prints 0 rather than leftover stack bytes.
            struct stat status = {};
            std::ostringstream answer;
            // The stream is switched back to decimal so the error numbers that follow print in
            // base ten.
            answer << "stat " << ErrorOf (stat (name.c_str(), &status)) << " mode " << std::oct << status.st_mode << std::dec;

            DIR* directory = opendir (name.c_str());
            // errno is read straight after opendir fails, before any other call can overwrite it.
            answer << " listing " << (directory ? 0 : errno);
            if (directory)
                closedir (directory);

            answer << " volume " << ReadAt (name + "/volume", 0, 512).Error << " control " << ReadAt (name + "/control", 0, 512).Error
                   << " access " << ErrorOf (access (name.c_str(), R_OK));
            return answer.str();
        }));
    }

    // Through the page cache the server is asked for whole pages; past it
    // (direct) for the very range, which it reads as the enclosing sectors.
    TEST (FuseServiceTest, ReadsGiveWhatTheVolumeLayerDecrypts)
    {
        ServedVolume served;
        Volume& volume = *served.GetVolume();

        // Direct rows go past the page cache. Reads that cross the end are cut short: 1024 bytes
        // at DataSize-512 give 512, and 4096 at DataSize-100 give 100. Reads at or after the end
        // give 0 bytes and no error.
        const struct Row
        {
            const char* Case;
            uint64_t Offset;
            size_t Size;
            bool Direct;
            size_t Expected;
        } rows[] = {
            { "a page", 0, 4096, false, 4096 },
            { "sectors", 1536, 9 * 512, true, 9 * 512 },
            { "1000 bytes at 612", 612, 1000, true, 1000 },
            { "1000 bytes at 612, cached", 612, 1000, false, 1000 },
            { "one byte", 4097, 1, true, 1 },
            { "the last bytes", DataSize - 300, 300, true, 300 },
            { "across the end", DataSize - 512, 1024, true, 512 },
            { "across the end, cached", DataSize - 100, 4096, false, 100 },
            { "at the end", DataSize, 512, true, 0 },
            { "after the end", DataSize + 4096, 4096, false, 0 },
        };

        for (const Row& row : rows)
        {
            SCOPED_TRACE (row.Case);
            const ReadResult result = ReadAt (served.GetImagePath(), row.Offset, row.Size, row.Direct);
            ASSERT_EQ (0, result.Error) << std::strerror (result.Error);
            ASSERT_EQ (row.Expected, result.Data.size());
            // An empty result has nothing to compare, and its offset may lie past the data area.
            if (row.Expected > 0)
            {
                EXPECT_EQ (Decrypted (volume, row.Offset, row.Expected), result.Data);
            }
        }

        // The server counts what it decrypted: the three sectors around the
        // 1000 bytes at 612.
        const uint64_t before = ReadControl (served)->TotalDataRead;
        // 612..1612 touches the sectors starting at 512, 1024 and 1536, so the counter rises by
        // 1536. Taking it just before the read keeps earlier rows out of the difference.
        ASSERT_EQ (1000u, ReadAt (served.GetImagePath(), 612, 1000, true).Data.size());
        EXPECT_EQ (before + 3 * 512, ReadControl (served)->TotalDataRead);
    }

    // Writes of whole sectors inside the data area reach the volume, unless
    // it is read-only; the others, refused with a system-log entry, are
    // FuseServiceLogTest's.
    TEST (FuseServiceTest, WritesOfWholeSectorsReachTheVolume)
    {
        // A fixed seed, with its description in the trace, makes the written bytes repeatable when
        // a row fails.
        SeededRandom random (0x5752495445);
        SCOPED_TRACE (random.Description());

        const struct Row
        {
            const char* Case;
            VolumeProtection::Enum Protection;
            uint64_t Offset;
            size_t Size;
            bool Direct;
            // The expected error number from WriteAt: 0 for a full write, EPERM when the volume is
            // read-only.
            int Error;
        } rows[] = {
            { "a page", VolumeProtection::None, 8192, 4096, false, 0 },
            { "sectors at once", VolumeProtection::None, 1536, 8 * 512, true, 0 },
            { "the last sector", VolumeProtection::None, DataSize - 512, 512, false, 0 },
            { "read-only volume", VolumeProtection::ReadOnly, 8192, 4096, false, EPERM },
        };

        for (const Row& row : rows)
        {
            SCOPED_TRACE (row.Case);
            ServedVolumeOptions options;
            options.Protection = row.Protection;
            // A new volume for each row lets its protection option take effect and keeps earlier
            // rows' writes out of the comparison.
            ServedVolume served (options);
            Volume& volume = *served.GetVolume();

            // Captured before the write, so a refused write can be shown to leave the sectors
            // unchanged.
            const Bytes before = Decrypted (volume, row.Offset, row.Size);
            const Bytes data = random.Bytes (row.Size);

            EXPECT_EQ (row.Error, WriteAt (served.GetImagePath(), row.Offset, data, row.Direct)) << std::strerror (row.Error);
            // After a write the sectors hold the new data; after a refusal they hold what they
            // held before.
            EXPECT_EQ (row.Error == 0 ? data : before, Decrypted (volume, row.Offset, row.Size));
        }
    }

    TEST (FuseServiceTest, ControlFileDescribesTheServedVolume)
    {
        // SerialInstanceNumber must be a microsecond time taken during mounting, so it is checked
        // to lie between these two readings.
        const uint64_t mountStart = Microseconds();
        ServedVolumeOptions options;
        options.SlotNumber = 23;
        ServedVolume served (options);
        const uint64_t mountEnd = Microseconds();

        // This first snapshot supplies the baseline counters for the comparisons further down.
        const SharedPtr<VolumeInfo> info = ReadControl (served);
        EXPECT_EQ (23u, info->SlotNumber);
        EXPECT_EQ (served.GetHostPath(), Narrow (info->Path));
        EXPECT_EQ (DataSize, info->Size);
        EXPECT_EQ (L"GOST 28147-89", info->EncryptionAlgorithmName);
        EXPECT_EQ (L"XTS", info->EncryptionModeName);
        EXPECT_EQ (L"HMAC-GOST R 34.11-2012", info->Pkcs5PrfName);
        EXPECT_EQ (VolumeProtection::None, info->Protection);
        EXPECT_EQ (VolumeType::Normal, info->Type);
        EXPECT_LE (mountStart, info->SerialInstanceNumber);
        EXPECT_GE (mountEnd, info->SerialInstanceNumber);
        // The device fields stay empty until device information is sent.
        EXPECT_EQ (L"", std::wstring (info->AuxMountPoint));
        EXPECT_EQ (L"", std::wstring (info->MountPoint));
        EXPECT_EQ (L"", std::wstring (info->VirtualDevice));
        EXPECT_EQ (L"", std::wstring (info->LoopDevice));

        // Read anywhere in it, and past it.
        const Bytes content = ReadWhole (served.GetControlPath());
        // Asking for content.size() bytes from offset 100 returns only the size-100 bytes that
        // remain.
        EXPECT_EQ (Bytes (content.begin() + 100, content.end()), ReadAt (served.GetControlPath(), 100, content.size()).Data);
        // At or past the end of the control file, reads return nothing rather than an error.
        EXPECT_EQ (Bytes(), ReadAt (served.GetControlPath(), content.size(), 512).Data);
        EXPECT_EQ (Bytes(), ReadAt (served.GetControlPath(), content.size() + 4096, 512).Data);

        // The counters are the server's at the time of each read.
        ASSERT_EQ (4096u, ReadAt (served.GetImagePath(), 8192, 4096, true).Data.size());
        // An aligned direct read of 4096 bytes adds exactly 4096 to TotalDataRead.
        EXPECT_EQ (info->TotalDataRead + 4096, ReadControl (served)->TotalDataRead);
        ASSERT_EQ (0, WriteAt (served.GetImagePath(), 8192, Bytes (1024, 0x5a)));
        EXPECT_EQ (info->TotalDataWritten + 1024, ReadControl (served)->TotalDataWritten);
        // TopWriteOffset is the end of the highest write: 8192 plus 1024 gives 9216.
        EXPECT_EQ (8192u + 1024, ReadControl (served)->TopWriteOffset);

        // The device information is taken once.
        FuseService::SendAuxDeviceInfo (DirectoryPath (served.GetMountPoint()), DevicePath ("/dev/loop61"), DevicePath ("/dev/loop62"));
        EXPECT_EQ (L"/dev/loop61", std::wstring (ReadControl (served)->VirtualDevice));
        EXPECT_EQ (L"/dev/loop62", std::wstring (ReadControl (served)->LoopDevice));

        // Once device information has been accepted, even root's second attempt fails with EACCES.
        EXPECT_THROW_EXACTLY (FuseService::SendAuxDeviceInfo (DirectoryPath (served.GetMountPoint()), DevicePath ("/dev/sda"), DevicePath ("/dev/sda")),
            SystemException, EXPECT_EQ (EACCES, caughtException.GetErrorCode()));
        EXPECT_EQ (L"/dev/loop61", std::wstring (ReadControl (served)->VirtualDevice));
        EXPECT_EQ (L"/dev/loop62", std::wstring (ReadControl (served)->LoopDevice));
        // The refused attempt changes neither the devices nor unrelated fields such as SlotNumber.
        EXPECT_EQ (23u, ReadControl (served)->SlotNumber);
    }

    // The devices named in "/control" are what the core, as root, later
    // unmounts and detaches: the mounting user may read the file but not
    // name them. Malformed information is FuseServiceLogTest's.
    TEST (FuseServiceTest, ControlFileTakesDeviceInformationOnceFromRoot)
    {
        ServedVolumeOptions options;
        options.SudoUserId = "1000";
        options.SudoGroupId = "1000";
        // With SUDO_UID and SUDO_GID set to 1000, user 1000 owns the files and can open the
        // control file.
        ServedVolume served (options);
        const Bytes information = DeviceInformation ("/dev/loop61", "/dev/loop62");

        // The owner reads with error 0, but writing device information fails with 13 (EACCES on
        // Linux).
        EXPECT_EQ ("read 0 write 13", RunAsUser (1000, 1000, served.GetMountPoint(), [&information] {
            return "read " + std::to_string (ReadAt ("control", 0, 512).Error) + " write " + std::to_string (WriteAt ("control", 0, information));
        }));
        // The refused write left the device fields empty.
        EXPECT_EQ (L"", std::wstring (ReadControl (served)->VirtualDevice));

        // Whatever the offset.
        EXPECT_EQ (0, WriteAt (served.GetControlPath(), 4096, information));
        // The root write at offset 4096 was accepted, so this second one is refused with EACCES.
        EXPECT_EQ (EACCES, WriteAt (served.GetControlPath(), 0, DeviceInformation ("/dev/sda", "/dev/sda")));

        // The first accepted information, from the write at offset 4096, is what remains.
        EXPECT_EQ (L"/dev/loop61", std::wstring (ReadControl (served)->VirtualDevice));
        EXPECT_EQ (L"/dev/loop62", std::wstring (ReadControl (served)->LoopDevice));
    }
}
