/*
 * Opens a loop device node read-only and keeps it open only when the device's backing file, read
 * from sysfs after the open, passes the caller's test. Otherwise the descriptor is closed and
 * IsHeld reports false. Detach clears the binding through the held descriptor, and the destructor
 * closes it.
 */
#include "tests/support/HeldLoopDevice.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace Varnholde
{
    HeldLoopDevice::HeldLoopDevice (const std::string& devicePath, const std::function<bool (const std::string& boundFile)>& accepted)
        : Path (devicePath), Descriptor (open (devicePath.c_str(), O_RDONLY | O_CLOEXEC))
    {
        // A node that cannot be opened leaves the object not held, and the predicate is never
        // called.
        if (Descriptor == -1)
            return;

        // Read while held: the binding shown is the one that stays.
        std::ifstream backingFile ("/sys/block/" + devicePath.substr (devicePath.rfind ('/') + 1) + "/loop/backing_file");
        std::string boundFile;
        // A missing sysfs entry or an unreadable line counts as refusal, just as a false from the
        // predicate does.
        if (!std::getline (backingFile, boundFile) || !accepted (boundFile))
        {
            close (Descriptor);
            Descriptor = -1;
        }
    }

    HeldLoopDevice::~HeldLoopDevice ()
    {
        if (Descriptor != -1)
            close (Descriptor);
    }

    void HeldLoopDevice::Detach () const
    {
        // ENXIO means the device is already unbound, so it counts as detached rather than as a
        // failure.
        if (Descriptor != -1 && ioctl (Descriptor, LOOP_CLR_FD, 0) == -1 && errno != ENXIO)
            throw std::runtime_error ("cannot detach " + Path + ": " + std::strerror (errno));
    }
}
