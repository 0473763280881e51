#ifndef VARNHOLDE_TESTS_MAIN_CREATEVOLUMEFIXTURE_H
#define VARNHOLDE_TESTS_MAIN_CREATEVOLUMEFIXTURE_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/main/MountCommandFixture.h"

namespace Varnholde
{
    // The create command of the built program on volumes in the test's own
    // directory; whatever the program or the test mounts goes with the
    // fixture.
    class CreateVolumeTest : public MountCommandTest
    {
    protected:
        CreateVolumeTest ();

        // "--non-interactive -c path" with GOST 28147-89, the fastest key
        // derivation, the fixture's password and random source, then extra.
        std::vector<std::string> CreateArguments (const std::string& path, const std::vector<std::string>& extra) const;
        // The program run with them.
        ProgramRun CreateScripted (const std::string& path, const std::vector<std::string>& extra);
        // The command line of that run, the program's path first.
        std::vector<std::string> CreateCommand (const std::string& path, const std::vector<std::string>& extra) const;

        // What the system shows of a volume's filesystem once mounted.
        struct MountedFilesystem
        {
            std::string Type;
            std::vector<std::string> Entries;       // of its root directory
            uid_t RootOwner;
        };

        // Mounts the volume through the program on its default directory,
        // looks at its filesystem there, and dismounts it through the program.
        MountedFilesystem InspectMountedFilesystem (const std::string& volumePath, const std::string& password);

        // What the program prints once the volume is made.
        static const std::string CreatedMessage;

        std::string RandomSource;
    };
}

#endif
