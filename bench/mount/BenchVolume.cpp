// The helper of bench/mounted-volume.sh: makes a volume, mounts and
// dismounts it through the Linux core, and times the mount. The password
// comes on standard input (one line), never on the command line.
//
//   varnholde_bench_volume create VOLUME SIZE GOST|GRASSHOPPER
//   varnholde_bench_volume mount VOLUME [MOUNT_POINT]
//       prints "device DEVICE" and "seconds S"; without a mount point no
//       filesystem is mounted; a password that does not open the volume
//       ends with status 2 after "refused-seconds S"
//   varnholde_bench_volume dismount VOLUME
//
// Auxiliary and default mount points follow TMPDIR and VARNHOLDE_MOUNT_PREFIX.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "core/CoreLinux.h"
#include "core/options/MountOptions.h"
#include "platform/StringConverter.h"
#include "tests/support/mount/TestVolume.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // At most 64 bytes, as a volume password.
        SharedPtr<VolumePassword> ReadPassword ()
        {
            SecureBuffer line (VolumePassword::MaxSize + 2);
            if (!std::fgets (reinterpret_cast<char*> (line.GetData()), static_cast<int> (line.Size()), stdin))
                throw std::runtime_error ("no password on standard input");

            size_t size = 0;
            while (size < line.Size() && line.GetData()[size] != '\0' && line.GetData()[size] != '\n')
                ++size;
            return SharedPtr<VolumePassword> (new VolumePassword (line.GetData(), size));
        }

        SharedPtr<VolumePath> PathOf (const std::string& path)
        {
            return SharedPtr<VolumePath> (new VolumePath (StringConverter::ToWide (path)));
        }

        void Create (const std::string& path, const std::string& size, const std::string& algorithm)
        {
            const SharedPtr<VolumePassword> password = ReadPassword();
            TestVolumeSpec volumeSpec;
            volumeSpec.Password.assign (reinterpret_cast<const char*> (password->GetData()), password->Size());
            volumeSpec.Size = std::stoull (size);
            if (algorithm == "GRASSHOPPER")
                volumeSpec.Algorithm.Reset (new GRASSHOPPER);
            else if (algorithm != "GOST")
                throw std::runtime_error ("unknown algorithm " + algorithm);

            CreateTestVolume (path, volumeSpec);
            StringConverter::Erase (volumeSpec.Password);
        }

        int Mount (CoreLinux& core, const std::string& path, const std::string& mountPoint)
        {
            MountOptions options;
            options.Path = PathOf (path);
            options.Password = ReadPassword();
            options.NoFilesystem = mountPoint.empty();
            if (!mountPoint.empty())
                options.MountPoint.Reset (new DirectoryPath (mountPoint));

            const auto start = std::chrono::steady_clock::now();
            const auto seconds = [&start] { return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count(); };
            try
            {
                const SharedPtr<VolumeInfo> mounted = core.MountVolume (options);
                std::cout << "seconds " << seconds() << "\n" << "device " << std::string (mounted->VirtualDevice) << std::endl;
                return 0;
            }
            catch (const PasswordException&)
            {
                std::cout << "refused-seconds " << seconds() << std::endl;
                return 2;
            }
        }

        void Dismount (CoreLinux& core, const std::string& path)
        {
            const SharedPtr<VolumeInfo> mounted = core.GetMountedVolume (*PathOf (path));
            if (!mounted)
                throw std::runtime_error (path + " is not mounted");
            core.DismountVolume (mounted);
        }

        int Run (int argc, char* argv[])
        {
            const std::string command = argc > 1 ? argv[1] : "";
            CoreLinux core;
            if (command == "create" && argc == 5)
            {
                Create (argv[2], argv[3], argv[4]);
                return 0;
            }
            if (command == "mount" && (argc == 3 || argc == 4))
                return Mount (core, argv[2], argc == 4 ? argv[3] : "");
            if (command == "dismount" && argc == 3)
            {
                Dismount (core, argv[2]);
                return 0;
            }

            std::cerr << "usage: " << argv[0] << " create VOLUME SIZE GOST|GRASSHOPPER | mount VOLUME [MOUNT_POINT] | dismount VOLUME" << std::endl;
            return 1;
        }
    }
}

int main (int argc, char* argv[])
{
    try
    {
        return Varnholde::Run (argc, argv);
    }
    catch (const std::exception& e)
    {
        std::cerr << argv[0] << ": " << Varnholde::StringConverter::ToSingle (Varnholde::StringConverter::ToExceptionString (e), true) << std::endl;
        return 1;
    }
}
