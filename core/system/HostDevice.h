#ifndef VARNHOLDE_CORE_SYSTEM_HOSTDEVICE_H
#define VARNHOLDE_CORE_SYSTEM_HOSTDEVICE_H

#include <list>
#include <string>

#include "platform/FilesystemPath.h"
#include "platform/PlatformBase.h"
#include "platform/Serializable.h"
#include "platform/SharedPtr.h"
#include "platform/Stream.h"

namespace Varnholde
{
    class HostDevice;
    typedef std::list<SharedPtr<HostDevice> > HostDeviceList;

    // A disk or partition of the host, as the core lists them and the core
    // service returns them. A disk holds its partitions, which travel inside
    // it on the wire: the disk's fields, the partition count, then each
    // partition as a whole HostDevice object, header included.
    class HostDevice : public Serializable
    {
    public:
        HostDevice () : Removable (false), Size (0), SystemNumber (0) { }
        ~HostDevice () override { }

        // The header has been read by Serializable::DeserializeNew. The
        // partitions read replace those the record held.
        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;

        static Serializable* CreateInstance ();

        DirectoryPath MountPoint;       // empty when not mounted
        std::wstring Name;              // not filled on Linux
        DevicePath Path;
        bool Removable;                 // not detected on Linux
        uint64 Size;                    // bytes
        uint32 SystemNumber;            // 0 on Linux
        HostDeviceList Partitions;      // in the order of /proc/partitions
    };
}

#endif
