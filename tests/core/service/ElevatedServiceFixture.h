#ifndef VARNHOLDE_TESTS_CORE_SERVICE_ELEVATEDSERVICEFIXTURE_H
#define VARNHOLDE_TESTS_CORE_SERVICE_ELEVATEDSERVICEFIXTURE_H

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/service/CoreServiceRequest.h"
#include "platform/Process.h"
#include "tests/core/WireBytes.h"
#include "tests/core/mount/CoreMountFixture.h"
#include "tests/support/SudoersDropIn.h"
#include "tests/support/TestUser.h"

namespace Varnholde
{
    // The core service elevated for real: a user of the test's own runs
    // the core-service test program, which starts its elevated copy through
    // sudo under a sudoers drop-in of the test's own, with the test's own
    // directories (prefix, TMPDIR) reaching that copy. Volumes of the test's
    // own are mounted for real and taken down with the fixture.
    class ElevatedServiceFixture : public CoreMountTest
    {
    protected:
        ElevatedServiceFixture () : Program (OwnDirectory() + "/core_service_test_program"), Home (Volumes / "home")
        {
            // The user's process reads the control files of the volumes under the test's own TMPDIR.
            for (const std::string& directory : { Mounts.GetTempDirectory(), Dirname (Mounts.GetTempDirectory()), Volumes.GetPath() })
                chmod (directory.c_str(), 0711);

            mkdir (Home.c_str(), 0755);
            GiveToUser (Home);
        }

        // A volume of the user's in the user's own directory.
        std::string CreateUserVolume (const std::string& name)
        {
            const std::string volume = CreateExt4Volume ("home/" + name);
            GiveToUser (volume);
            Mounts.Track (volume);
            return volume;
        }

        // Defaults that keep each case on its own: no remembered
        // password, no lecture, and the test's own directories in the
        // elevated copy. TMPDIR comes from a file: the C library drops
        // it from the environment of a set-user-id program such as sudo.
        std::string Defaults () const
        {
            const std::string environment = Volumes / "sudo-environment";
            std::ofstream (environment) << "TMPDIR=" << Mounts.GetTempDirectory() << "\n";
            return "Defaults:" + User.Name + " env_keep += \"VARNHOLDE_MOUNT_PREFIX\", env_file=" + environment
                + ", timestamp_timeout=0, lecture=never\n";
        }

        void Allow (bool withoutPassword)
        {
            DropIn.reset (new SudoersDropIn (Defaults() + User.Name + " ALL=(root) " + (withoutPassword ? "NOPASSWD: " : "")
                + Program + " --core-service\n"));
        }

        // The program's lines as the user, fed with the input given.
        std::vector<std::string> RunAsUser (const std::vector<std::string>& arguments, const std::string& input)
        {
            std::list<std::string> command { "-u", User.Name, "--", Program };
            command.insert (command.end(), arguments.begin(), arguments.end());
            return Execute ("runuser", command, input);
        }

        static std::vector<std::string> Execute (const std::string& program, const std::list<std::string>& arguments, const std::string& input)
        {
            std::unique_ptr<Buffer> inputData;
            if (!input.empty())
            {
                inputData.reset (new Buffer (input.size()));
                inputData->CopyFrom (ConstBufferPtr (reinterpret_cast<const byte*> (input.data()), input.size()));
            }
            return Lines (Process::Execute (program, arguments, 60000, nullptr, inputData.get()));
        }

        // The user's own: a host the user may open for reading and writing.
        void GiveToUser (const std::string& path) const
        {
            ASSERT_EQ (0, chown (path.c_str(), User.Id, static_cast<gid_t> (-1)));
        }

        // Files the user may read.
        std::string WriteForUser (const std::string& name, const std::vector<byte>& bytes)
        {
            const std::string path = Volumes / name;
            std::ofstream (path, std::ios::binary).write (reinterpret_cast<const char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));
            chmod (path.c_str(), 0644);
            return path;
        }

        static std::vector<std::string> Lines (const std::string& text)
        {
            std::vector<std::string> lines;
            std::istringstream stream (text);
            for (std::string line; std::getline (stream, line);)
                lines.push_back (line);
            return lines;
        }

        // A mount request of the volume with the password, as the options are then forged.
        static std::vector<byte> MountRequest (const std::string& volume, const std::string& password, const std::function<void (MountOptions&)>& forge)
        {
            MountOptions options;
            options.Path.Reset (new VolumePath (StringConverter::ToWide (volume)));
            options.Password = PasswordOf (password);
            forge (options);
            MountVolumeRequest request (&options);
            return SerializedBytes (request);
        }

        static std::vector<byte> UserMountRequest (const std::string& volume, const std::string& password, const std::string& mountPoint,
            const std::string& type, const std::string& options)
        {
            return MountRequest (volume, password, [&] (MountOptions& o) {
                o.MountPoint.Reset (new DirectoryPath (StringConverter::ToWide (mountPoint)));
                o.FilesystemType = StringConverter::ToWide (type);
                o.FilesystemOptions = StringConverter::ToWide (options);
            });
        }

        static uid_t OwnerOf (const std::string& path)
        {
            struct stat status;
            return stat (path.c_str(), &status) == 0 ? status.st_uid : static_cast<uid_t> (-1);
        }

        static std::string Dirname (const std::string& path)
        {
            return path.substr (0, path.rfind ('/'));
        }

        static inline const std::string UserPassword = "user's own password 42";

        const std::string Program;
        TestUser User { UserPassword };
        // The user's own directory.
        const std::string Home;
        std::unique_ptr<SudoersDropIn> DropIn;

    private:
        static std::string OwnDirectory ()
        {
            char path[4096];
            const ssize_t length = readlink ("/proc/self/exe", path, sizeof (path) - 1);
            return length > 0 ? Dirname (std::string (path, static_cast<size_t> (length))) : std::string();
        }
    };
}

#endif
