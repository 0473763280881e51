#include "core/fuse/FuseService.h"

#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "core/fuse/FuseServer.h"
#include "core/fuse/FuseServerProcess.h"
#include "platform/PlatformExceptions.h"
#include "platform/Process.h"
#include "platform/Thread.h"

namespace Varnholde
{
    namespace
    {
        // "/control" is looked for every 100 ms; the 52nd miss ends the wait.
        const int ControlFileCheckCount = 52;
        const int ControlFileCheckInterval = 100;

        // Reads of the image through the page cache (where the kernel keeps
        // the loop device from direct I/O) come in steps of the mount's
        // read-ahead, which the kernel starts at 128 KiB whatever the server
        // asks. Where it cannot be raised, it stays.
        void RaiseReadAhead (const std::string& fuseMountPoint)
        {
            struct stat status;
            if (stat (fuseMountPoint.c_str(), &status) != 0)
                return;

            const std::string setting = "/sys/class/bdi/" + std::to_string (major (status.st_dev)) + ":" + std::to_string (minor (status.st_dev)) + "/read_ahead_kb";
            std::ofstream (setting) << FuseServer::ReadAheadSize / 1024;
        }
    }

    void FuseService::Mount (CoreBase& core, SharedPtr<Volume> openVolume, VolumeSlotNumber slotNumber, const std::string& fuseMountPoint,
        int servingDescriptor)
    {
        FuseServerProcess functor (core, openVolume, slotNumber, servingDescriptor);
        Process::Execute ("fuse", { "varnholde", fuseMountPoint, "-o", FuseServer::GetMountOptions() }, -1, &functor);

        const FilePath controlPath (fuseMountPoint + GetControlPath());
        try
        {
            for (int check = 1; ; ++check)
            {
                try
                {
                    if (controlPath.GetType() == FilesystemPathType::RegularFile)
                        break;

                    // Something else stands there: waited for as for a
                    // missing file, but not for ever.
                    if (check == ControlFileCheckCount)
                        throw TimeOut (SRC_POS, std::wstring (controlPath));
                }
                catch (...)
                {
                    if (check == ControlFileCheckCount)
                        throw;
                }

                Thread::Sleep (ControlFileCheckInterval);
            }
        }
        catch (...)
        {
            // The server is mounted but does not serve; nobody else would
            // take it down, and its directory would stay busy.
            try
            {
                Process::Execute ("umount", { "--", fuseMountPoint });
            }
            catch (...)
            {
            }
            throw;
        }

        // Only the server started here is listened to: its record carries
        // the number it was given.
        const SharedPtr<VolumeInfo> served = FuseControlRecord::Read (DirectoryPath (fuseMountPoint));
        if (served->SerialInstanceNumber != functor.GetSerialInstanceNumber())
            throw ParameterIncorrect (SRC_POS);

        RaiseReadAhead (fuseMountPoint);
    }

    void FuseService::SendAuxDeviceInfo (const DirectoryPath& fuseMountPoint, const DevicePath& virtualDevice, const DevicePath& loopDevice)
    {
        FuseControlRecord::WriteDeviceInfo (fuseMountPoint, virtualDevice, loopDevice);
    }
}
