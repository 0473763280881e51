/*
 * For each name, writes a shell script into a layer directory. The layer belongs to the system
 * directory that holds that program, the first of /usr/bin and /usr/sbin, or /usr/bin when neither
 * does. Each script saves its environment to a records file named NAME.PID. It then execs a copy
 * of the real program, or exits 0 when there is none. After entering a private mount namespace,
 * the constructor mounts each layer as an overlay over its system directory; the destructor
 * unmounts them in reverse order. GetEnvironments and CountRuns read the records directory back.
 */
#include "tests/support/SystemProgramRecorder.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/OthersVolumes.h"
#include "tests/support/PrivateMountNamespace.h"

namespace Varnholde
{
    namespace
    {
        const char* const SystemDirectories[] = { "/usr/bin", "/usr/sbin" };

        std::string ReadFile (const std::string& path)
        {
            std::ifstream file (path, std::ios::binary);
            // A file that cannot be opened reads as an empty string.
            return std::string (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>());
        }

        // "NAME=value" entries, each ended by a NUL byte.
        SystemProgramRecorder::Environment ParseEnvironment (const std::string& block)
        {
            SystemProgramRecorder::Environment environment;
            // For example, "A=1\0B\0" gives {A: "1", B: ""}. A last entry without a NUL still
            // counts, and a name seen twice keeps its later value.
            for (size_t start = 0; start < block.size();)
            {
                const size_t end = block.find ('\0', start);
                const std::string entry = block.substr (start, end - start);
                const size_t equals = entry.find ('=');
                environment[entry.substr (0, equals)] = equals == std::string::npos ? std::string() : entry.substr (equals + 1);
                start = end == std::string::npos ? block.size() : end + 1;
            }
            return environment;
        }
    }

    SystemProgramRecorder::SystemProgramRecorder (const std::vector<std::string>& names)
    {
        const std::string records = Directory / "records";
        const std::string copies = Directory / "real";
        std::filesystem::create_directories (records);
        std::filesystem::create_directories (copies);

        std::map<std::string, std::string> layers;
        for (const std::string& name : names)
        {
            std::string systemDirectory = SystemDirectories[0];
            std::string run = "exit 0";
            for (const char* directory : SystemDirectories)
            {
                const std::string real = std::string (directory) + "/" + name;
                if (std::filesystem::is_regular_file (real))
                {
                    systemDirectory = directory;
                    // The overlay hides the original path, so the script execs this copy, which
                    // stays reachable in Directory. Names must be distinct, because copy_file
                    // throws when the copy already exists.
                    std::filesystem::copy_file (real, copies + "/" + name);
                    std::filesystem::permissions (copies + "/" + name, std::filesystem::perms (0755));
                    run = "exec '" + copies + "/" + name + "' \"$@\"";
                    break;
                }
            }

            std::string& layer = layers[systemDirectory];
            if (layer.empty())
                layer = Directory / ("layer" + std::to_string (layers.size()));
            std::filesystem::create_directories (layer);
            const std::string script = layer + "/" + name;
            // /proc/$$/environ holds the environment the shell was started with. The records path
            // is single-quoted, and $$ is left outside the quotes so that it expands to the
            // script's process id.
            std::ofstream (script) << "#!/bin/sh\ncat /proc/$$/environ > '" << records << "/" << name << ".'$$\n" << run << "\n";
            std::filesystem::permissions (script, std::filesystem::perms (0755));
        }

        EnterPrivateMountNamespace();
        DetachOthersVolumeCopies();
        for (const auto& layer : layers)
        {
            // The layer comes first in lowerdir, so its scripts take precedence over the system
            // directory's own files. With no upperdir the overlay is read-only.
            const std::string options = "lowerdir=" + layer.second + ":" + layer.first;
            if (mount ("overlay", layer.first.c_str(), "overlay", 0, options.c_str()) != 0)
                throw std::runtime_error ("overlay on " + layer.first + ": " + std::strerror (errno));
            Overlaid.push_back (layer.first);
        }
    }

    SystemProgramRecorder::~SystemProgramRecorder ()
    {
        for (auto directory = Overlaid.rbegin(); directory != Overlaid.rend(); ++directory)
            umount2 (directory->c_str(), MNT_DETACH);
    }

    std::vector<SystemProgramRecorder::Environment> SystemProgramRecorder::GetEnvironments (const std::string& name) const
    {
        std::vector<Environment> environments;
        for (const auto& entry : std::filesystem::directory_iterator (Directory / "records"))
        {
            // NAME.PID
            const std::string file = entry.path().filename().string();
            // For "mount", this accepts "mount.1234" but rejects "mount.", "mount.x" and
            // "mountpoint.5"; the size check ensures at least one digit.
            if (file.size() > name.size() + 1 && file.compare (0, name.size() + 1, name + ".") == 0
                && file.find_first_not_of ("0123456789", name.size() + 1) == std::string::npos)
                environments.push_back (ParseEnvironment (ReadFile (entry.path().string())));
        }
        return environments;
    }

    size_t SystemProgramRecorder::CountRuns () const
    {
        const std::filesystem::directory_iterator records (Directory / "records");
        // Every record file counts, whichever program it came from.
        return static_cast<size_t> (std::distance (std::filesystem::begin (records), std::filesystem::end (records)));
    }
}
