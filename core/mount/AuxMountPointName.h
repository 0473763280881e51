#ifndef VARNHOLDE_CORE_MOUNT_AUXMOUNTPOINTNAME_H
#define VARNHOLDE_CORE_MOUNT_AUXMOUNTPOINTNAME_H

#include <string>

namespace Varnholde
{
    // The name of an auxiliary mount point: the prefix and six letters and
    // digits chosen at random.
    class AuxMountPointName
    {
    public:
        // Exactly a name this program gives its auxiliary directories. The
        // directory holding it is not looked at: the service that mounted it
        // may have had another temporary directory than the caller (sudo
        // drops TMPDIR).
        static bool Is (const std::string& path, const std::string& dirPrefix);

        // A new name (SystemException when no random bytes can be had).
        static std::string Choose (const std::string& dirPrefix);

    private:
        AuxMountPointName () = delete;
    };
}

#endif
