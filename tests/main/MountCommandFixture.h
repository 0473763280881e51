#ifndef VARNHOLDE_TESTS_MAIN_MOUNTCOMMANDFIXTURE_H
#define VARNHOLDE_TESTS_MAIN_MOUNTCOMMANDFIXTURE_H

#include <functional>
#include <string>
#include <vector>

#include "tests/core/mount/CoreMountFixture.h"

namespace Varnholde
{
    // What one run of the built program did.
    struct ProgramRun
    {
        int ExitCode;               // -1: killed after the time allowed
        std::string Output;
        std::string ErrorOutput;
    };

    // The built program run as a user runs it on volumes of the test's own:
    // volumes made by the volume layer in the test's directory, mounted by
    // the program through its core service, and taken down by the fixture
    // (newest first) whatever the test left mounted.
    class MountCommandTest : public CoreMountTest
    {
    protected:
        // The program with these arguments, its standard input read from
        // the text given (empty: end of input at once), standard output and
        // error apart. The program's children (the volume servers) keep
        // nothing of the test open.
        ProgramRun Run (const std::vector<std::string>& arguments, const std::string& input = std::string());
        // The same as another user (runuser).
        ProgramRun RunAs (const std::string& userName, const std::vector<std::string>& arguments, const std::string& input = std::string());
        // The same through a launcher whose arguments end where the
        // program's command begins (nsenter ... --).
        ProgramRun RunThrough (const std::vector<std::string>& launcher, const std::vector<std::string>& arguments,
            const std::string& input = std::string());
        // The program with these arguments and no input, sent the signal as
        // soon as the condition holds while it runs (polled).
        ProgramRun RunSignalledWhen (const std::vector<std::string>& arguments, const std::function<bool ()>& condition, int signalNumber);
        // The program several times at once, each with its own arguments
        // and no input, and, where given, through its own launcher; the
        // runs in the order given.
        std::vector<ProgramRun> RunAtOnce (const std::vector<std::vector<std::string>>& argumentLists,
            const std::vector<std::vector<std::string>>& launchers = {});
        // The launcher that runs a command as another user.
        static std::vector<std::string> RunAsLauncher (const std::string& userName) { return { "/usr/sbin/runuser", "-u", userName, "--" }; }

        // An ext4 volume of the fixture's password whose server the fixture
        // takes down with the rest, however the program mounted it.
        std::string CreateProgramVolume (const std::string& name, const TestVolumeSpec& volumeSpec);
        std::string CreateProgramVolume (const std::string& name) { return CreateProgramVolume (name, NormalVolume()); }
        // The same volume, opened by the fixture's password together with
        // the keyfile of that path, which this writes.
        std::string CreateProgramVolumeWithKeyfile (const std::string& name, const std::string& keyfilePath, const TestVolumeSpec& volumeSpec);

        // Two more names of a file of the test's, beside the volumes: a
        // symbolic link and a hard link to it.
        std::vector<std::string> OtherNamesOf (const std::string& path) const;

        // The primary header made unreadable; the backup header at the end stays.
        static void DamagePrimaryHeader (const std::string& volumePath);

        // The line "-l" prints for a volume mounted now.
        std::string ListLine (const std::string& volumePath) const;

        static std::string ProgramPath ();

    private:
        // One run started; its files are named after its tag.
        struct StartedRun
        {
            pid_t Process;
            std::string OutputPath;
            std::string ErrorPath;
        };

        // The command's first element is the program's path.
        ProgramRun Execute (const std::vector<std::string>& command, const std::string& input);
        StartedRun Start (const std::vector<std::string>& command, const std::string& input, const std::string& tag);
        static ProgramRun Finish (const StartedRun& run);
    };
}

#endif
