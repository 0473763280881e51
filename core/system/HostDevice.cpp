/*
 * Writes a HostDevice as named fields after the base header, then each partition as a complete
 * object with its own header. It reads them back in the same field order and rebuilds the
 * partitions through DeserializeNew. The static registration makes the type known to
 * SerializerFactory.
 */
#include "core/system/HostDevice.h"

#include "platform/Serializer.h"
#include "platform/SerializerFactory.h"

namespace Varnholde
{
    Serializable* HostDevice::CreateInstance ()
    {
        return new HostDevice();
    }

    void HostDevice::Deserialize (SharedPtr<Stream> stream)
    {
        Serializer serializer (stream);
        std::wstring mountPoint;
        // Paths travel as wide strings, matching the casts in Serialize.
        serializer.Deserialize ("MountPoint", mountPoint);
        MountPoint = mountPoint;
        serializer.Deserialize ("Name", Name);
        std::wstring path;
        serializer.Deserialize ("Path", path);
        Path = path;
        serializer.Deserialize ("Removable", Removable);
        serializer.Deserialize ("Size", Size);
        serializer.Deserialize ("SystemNumber", SystemNumber);

        uint32 partitionCount;
        serializer.Deserialize ("Partitions", partitionCount);

        // Nothing is reserved for the count: each partition must arrive whole.
        HostDeviceList partitions;
        for (uint32 i = 0; i < partitionCount; ++i)
            partitions.push_back (Serializable::DeserializeNew<HostDevice> (stream));

        // The new list is swapped in only after every partition has been read, so a failure part
        // way leaves the old partitions in place.
        Partitions.swap (partitions);
    }

    void HostDevice::Serialize (SharedPtr<Stream> stream) const
    {
        Serializable::Serialize (stream);

        Serializer serializer (stream);
        serializer.Serialize ("MountPoint", static_cast<std::wstring> (MountPoint));
        serializer.Serialize ("Name", Name);
        serializer.Serialize ("Path", static_cast<std::wstring> (Path));
        serializer.Serialize ("Removable", Removable);
        serializer.Serialize ("Size", Size);
        serializer.Serialize ("SystemNumber", SystemNumber);
        serializer.Serialize ("Partitions", static_cast<uint32> (Partitions.size()));

        // Each partition's Serialize writes its own header first, which DeserializeNew expects
        // when reading.
        for (const SharedPtr<HostDevice>& partition : Partitions)
            partition->Serialize (stream);
    }

    static const SerializerFactory::Registration HostDeviceRegistration {
        VARNHOLDE_SERIALIZABLE_ENTRY (HostDevice)
    };
}
