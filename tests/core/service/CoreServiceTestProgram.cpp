// The program as the core-service tests run it through sudo: started with
// "--core-service" it serves as the elevated core service, exactly as the
// program's entry does; otherwise it is the user's process of one scenario
// and prints what happened, a line per event:
//   run size <device>        the device's size through the core service
//   run mount <volume>       mount (volume password: first line of standard
//                            input), list, dismount
//   run keep <volume>        mount without a filesystem, keep it mounted and
//                            ask for its device's owner
//   forge <file>...          starts the elevated service itself and sends
//                            each file's bytes to it as they are
// Administrator passwords are read from standard input, one line per
// prompt; at its end the prompt refuses with ElevationFailed, as a
// non-interactive user interface does. A warning is a line with its class;
// what sudo said follows it, a line each after "| ".

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/Core.h"
#include "core/CoreExceptions.h"
#include "core/service/CoreService.h"
#include "platform/Event.h"
#include "platform/ExceptionBoundary.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "platform/StringConverter.h"
#include "tests/support/MountTable.h"

using namespace Varnholde;

namespace
{
    std::string ClassOf (const std::exception& e)
    {
        return StringConverter::GetTypeName (typeid (e));
    }

    class StandardInputPasswords : public GetStringFunctor
    {
    public:
        void operator() (std::string& password) override
        {
            std::cout << "prompt" << std::endl;
            if (!std::getline (std::cin, password))
                throw ElevationFailed (SRC_POS, "", 1, "");
        }
    };

    class WarningPrinter
    {
    public:
        void OnWarning (EventArgs& args)
        {
            const std::exception& warning = dynamic_cast<ExceptionEventArgs&> (args).ReportedException;
            std::cout << "warning " << ClassOf (warning) << std::endl;

            if (const ElevationWarning* sudoSaid = dynamic_cast<const ElevationWarning*> (&warning))
            {
                std::istringstream text (sudoSaid->GetErrorOutput());
                for (std::string line; std::getline (text, line);)
                    std::cout << "| " << line << std::endl;
            }
        }
    };

    // The elevated service started by hand, past the proxy, to send it bytes of any kind.
    struct ElevatedServiceClient : CoreService
    {
        static void Start (const FilePath& program)
        {
            CoreServiceRequest probe;
            probe.FastElevation = true;
            probe.ApplicationExecutablePath = program;
            StartElevated (probe);
        }

        // After the last message the service's input ends.
        static std::string Send (const std::string& bytes, bool last)
        {
            try
            {
                RequestStream->Write (ConstBufferPtr (reinterpret_cast<const byte*> (bytes.data()), bytes.size()));
                if (last)
                    ElevatedRequestPipe->Close();
                std::unique_ptr<Serializable> reply (Serializable::DeserializeNew (ResponseStream));
                ExceptionBoundary::ThrowIfException (*reply);
                return "reply " + StringConverter::GetTypeName (typeid (*reply));
            }
            catch (const InsufficientData&)
            {
                return "closed";
            }
            catch (const SystemException&)
            {
                return "closed";
            }
            catch (const std::exception& e)
            {
                return "error " + ClassOf (e);
            }
        }
    };

    // Mounts the volume without a filesystem, as a creation does for its
    // filesystem, and keeps it mounted; then asks the service for the
    // device, as a creation once did to make the filesystem itself.
    void MountAndAskForTheDevice (const std::string& volume)
    {
        std::string password;
        std::getline (std::cin, password);

        MountOptions options;
        options.Path.Reset (new VolumePath (StringConverter::ToWide (volume)));
        options.Password.Reset (new VolumePassword (reinterpret_cast<const byte*> (password.data()), password.size()));
        options.NoFilesystem = true;
        StringConverter::Erase (password);

        const SharedPtr<VolumeInfo> mounted = Core->MountVolume (options);
        std::cout << "mounted " << std::string (mounted->VirtualDevice) << std::endl;
        try
        {
            Core->SetFileOwner (mounted->VirtualDevice, UserId (getuid()));
            std::cout << "owner changed" << std::endl;
        }
        catch (const std::exception& e)
        {
            std::cout << "owner error " << ClassOf (e) << std::endl;
        }
    }

    void Run (const std::vector<std::string>& arguments)
    {
        CoreService::Start();
        try
        {
            if (arguments.at (0) == "size")
            {
                const uint64 size = Core->GetDeviceSize (DevicePath (arguments.at (1)));
                std::cout << "size " << size << std::endl;
            }
            else if (arguments.at (0) == "mount")
            {
                std::string password;
                std::getline (std::cin, password);

                MountOptions options;
                options.Path.Reset (new VolumePath (StringConverter::ToWide (arguments.at (1))));
                options.Password.Reset (new VolumePassword (reinterpret_cast<const byte*> (password.data()), password.size()));
                StringConverter::Erase (password);

                SharedPtr<VolumeInfo> mounted = Core->MountVolume (options);
                std::cout << "mounted " << static_cast<std::string> (mounted->MountPoint) << std::endl;
                std::cout << "options " << MountOptionsOf (mounted->MountPoint) << std::endl;

                const VolumeInfoList listed = Core->GetMountedVolumes (mounted->Path);
                std::cout << "listed " << listed.size() << std::endl;
                if (!listed.empty())
                {
                    Core->DismountVolume (listed.front());
                    std::cout << "dismounted" << std::endl;
                }
            }
            else if (arguments.at (0) == "keep")
                MountAndAskForTheDevice (arguments.at (1));
        }
        catch (const std::exception& e)
        {
            std::cout << "error " << ClassOf (e) << std::endl;
        }
        CoreService::Stop();
    }

    void Forge (const FilePath& program, const std::vector<std::string>& files)
    {
        ElevatedServiceClient::Start (program);
        for (size_t i = 0; i < files.size(); ++i)
        {
            std::ifstream stream (files[i], std::ios::binary);
            const std::string bytes ((std::istreambuf_iterator<char> (stream)), std::istreambuf_iterator<char>());
            std::cout << ElevatedServiceClient::Send (bytes, i + 1 == files.size()) << std::endl;
        }
    }
}

int main (int argc, char* argv[])
{
    const char* path = std::getenv ("PATH");
    setenv ("PATH", (std::string ("/usr/sbin:/sbin:/usr/bin:/bin") + (path ? std::string (":") + path : "")).c_str(), 1);

    const std::vector<std::string> arguments (argv + 1, argv + argc);
    if (arguments.size() == 1 && arguments[0] == "--core-service")
    {
        try
        {
            CoreService::ProcessElevatedRequests();
            return 0;
        }
        catch (...)
        {
            return 1;
        }
    }

    char program[PATH_MAX];
    const ssize_t length = readlink ("/proc/self/exe", program, sizeof (program) - 1);
    if (length <= 0 || arguments.size() < 2)
        return 2;
    program[length] = '\0';

    try
    {
        Core->SetApplicationExecutablePath (FilePath (std::string (program)));
        Core->SetAdminPasswordCallback (SharedPtr<GetStringFunctor> (new StandardInputPasswords));
        WarningPrinter warnings;
        Core->WarningEvent.Connect (EventConnector<WarningPrinter> (&warnings, &WarningPrinter::OnWarning));

        if (arguments[0] == "run")
            Run (std::vector<std::string> (arguments.begin() + 1, arguments.end()));
        else if (arguments[0] == "forge")
            Forge (FilePath (std::string (program)), std::vector<std::string> (arguments.begin() + 1, arguments.end()));
        else
            return 2;
    }
    catch (const std::exception& e)
    {
        std::cout << "error " << ClassOf (e) << std::endl;
    }
    return 0;
}
