#include "main/terminal/TextUserInterface.h"

namespace Varnholde
{
    VolumeInfoList TextUserInterface::AutoMountDevices (MountOptions& options)
    {
        // A script has given the password or cannot give one.
        if (GetPreferences().NonInteractive)
            return AutoMountDevicesOnce (options);

        while (true)
        {
            if (!options.Password)
                options.Password = AskPassword();

            // Answered once: a wrong password asks for the password alone.
            if (!options.Keyfiles)
                options.Keyfiles = AskKeyfiles();

            VolumeInfoList newVolumes = AutoMountDevicesOnce (options);
            if (!newVolumes.empty())
                return newVolumes;

            options.Password.Reset();
        }
    }
}
