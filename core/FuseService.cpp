#include "core/FuseService.h"

#include "core/FuseServerProcess.h"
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
    }

    void FuseService::Mount (CoreBase& core, SharedPtr<Volume> openVolume, VolumeSlotNumber slotNumber, const std::string& fuseMountPoint)
    {
        // default_permissions: the kernel answers some queries from its
        // attribute cache without asking the server, so it must apply the
        // files' own modes too, or another user could learn the volume's
        // size. big_writes and max_write: without them every write reaches
        // the server as one 4 KiB request.
        FuseServerProcess functor (core, openVolume, slotNumber);
        Process::Execute ("fuse", { "varnholde", fuseMountPoint, "-o", "allow_other,default_permissions,big_writes,max_write=131072" }, -1, &functor);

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
    }

    void FuseService::SendAuxDeviceInfo (const DirectoryPath& fuseMountPoint, const DevicePath& virtualDevice, const DevicePath& loopDevice)
    {
        FuseControlRecord::WriteDeviceInfo (fuseMountPoint, virtualDevice, loopDevice);
    }
}
