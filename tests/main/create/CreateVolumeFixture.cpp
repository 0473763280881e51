/*
 * Drives the built program's create command in tests and inspects the volumes it makes. The
 * constructor writes a fixed random-source file in the volumes directory. CreateArguments builds
 * the scripted options, which CreateScripted runs and CreateCommand prefixes with the program
 * path. InspectMountedFilesystem mounts a volume through the program, takes its directory from the
 * listing, reads the mount table, root entries and root owner there, then dismounts.
 */
#include "tests/main/create/CreateVolumeFixture.h"

#include <dirent.h>
#include <mntent.h>
#include <sys/stat.h>

#include <fstream>

namespace Varnholde
{
    const std::string CreateVolumeTest::CreatedMessage = "The Varnholde volume has been successfully created.\n";

    CreateVolumeTest::CreateVolumeTest () : RandomSource (Volumes / "random.bin")
    {
        // Byte i is i * 7 cut to a char, for example i = 40 gives 280, stored as 24, so every run
        // sees the same 320 bytes.
        std::ofstream source (RandomSource, std::ios::binary);
        for (int i = 0; i < 320; ++i)
            source.put (static_cast<char> (i * 7));
    }

    std::vector<std::string> CreateVolumeTest::CreateArguments (const std::string& path, const std::vector<std::string>& extra) const
    {
        std::vector<std::string> arguments { "--non-interactive", "-c", path, "--encryption=GOST 28147-89",
            "--hash=GOST R 34.11-2012", "-p", Password, "--random-source=" + RandomSource };
        // Extra goes after the fixed options, so a test adds to them or repeats one of them.
        arguments.insert (arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    ProgramRun CreateVolumeTest::CreateScripted (const std::string& path, const std::vector<std::string>& extra)
    {
        return Run (CreateArguments (path, extra));
    }

    std::vector<std::string> CreateVolumeTest::CreateCommand (const std::string& path, const std::vector<std::string>& extra) const
    {
        std::vector<std::string> command = CreateArguments (path, extra);
        // The program path comes first, as a full command line needs for runs started outside Run.
        command.insert (command.begin(), ProgramPath());
        return command;
    }

    CreateVolumeTest::MountedFilesystem CreateVolumeTest::InspectMountedFilesystem (const std::string& volumePath, const std::string& password)
    {
        // Until filled, Type is empty, Entries is empty and RootOwner is uid_t(-1), so a failed
        // step shows as a mismatch.
        MountedFilesystem filesystem { std::string(), std::vector<std::string>(), static_cast<uid_t> (-1) };
        // Tracked before the mount is tried.
        Mounts.Track (volumePath);
        const ProgramRun mount = Run ({ "--non-interactive", "--protect-hidden=no", "-p", password, volumePath });
        EXPECT_EQ (0, mount.ExitCode) << mount.ErrorOutput;

        // "1: volume device directory"
        const ProgramRun list = Run ({ "-l", volumePath });
        // The mount point is the last space-separated field of the listing.
        const std::string::size_type directoryStart = list.Output.rfind (' ');
        if (list.ExitCode != 0 || directoryStart == std::string::npos)
        {
            ADD_FAILURE() << "not listed: " << list.Output << list.ErrorOutput;
            // Returns without dismounting.
            return filesystem;
        }
        // Drops the listing's final character along with everything up to the last space.
        const std::string mountPoint = list.Output.substr (directoryStart + 1, list.Output.size() - directoryStart - 2);

        FILE* table = setmntent ("/proc/mounts", "r");
        // When setmntent fails the loop never runs. A later matching entry overrides an earlier
        // one.
        for (struct mntent* entry = table ? getmntent (table) : nullptr; entry; entry = getmntent (table))
        {
            if (mountPoint == entry->mnt_dir)
                filesystem.Type = entry->mnt_type;
        }
        if (table)
            endmntent (table);

        if (DIR* directory = opendir (mountPoint.c_str()))
        {
            for (struct dirent* entry = readdir (directory); entry; entry = readdir (directory))
            {
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    filesystem.Entries.push_back (name);
            }
            closedir (directory);
        }

        struct stat status;
        if (stat (mountPoint.c_str(), &status) == 0)
            filesystem.RootOwner = status.st_uid;

        const ProgramRun dismount = Run ({ "--non-interactive", "-d", volumePath });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        return filesystem;
    }
}
