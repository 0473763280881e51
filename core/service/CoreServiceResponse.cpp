/*
 * Writes and reads the service's responses and registers each response class with the serializer
 * factory. Each Serialize defined here writes the Serializable header and then the response's
 * payload, and the matching Deserialize reads only the payload. Responses with no payload define
 * no Serialize here. CoreServiceResponse::Deserialize reads nothing, which serves every response
 * that has no fields of its own. A single volume information object goes through
 * SerializeVolumeInfo, and a list goes through SerializeList and DeserializeList.
 */
#include "core/service/CoreServiceResponse.h"

#include "platform/PlatformExceptions.h"
#include "platform/Serializer.h"
#include "platform/SerializerFactory.h"

namespace Varnholde
{
    namespace
    {
        void SerializeVolumeInfo (SharedPtr<Stream> stream, const SharedPtr<VolumeInfo>& volumeInfo)
        {
            // A response without volume information throws rather than omit it, after its header
            // has already been written.
            if (!volumeInfo)
                throw ParameterIncorrect (SRC_POS);
            volumeInfo->Serialize (stream);
        }
    }

    Serializable* CheckFilesystemResponse::CreateInstance () { return new CheckFilesystemResponse(); }
    Serializable* CreateFilesystemResponse::CreateInstance () { return new CreateFilesystemResponse(); }
    Serializable* DismountFilesystemResponse::CreateInstance () { return new DismountFilesystemResponse(); }
    Serializable* DismountVolumeResponse::CreateInstance () { return new DismountVolumeResponse(); }
    Serializable* GetDeviceSectorSizeResponse::CreateInstance () { return new GetDeviceSectorSizeResponse(); }
    Serializable* GetDeviceSizeResponse::CreateInstance () { return new GetDeviceSizeResponse(); }
    Serializable* GetHostDevicesResponse::CreateInstance () { return new GetHostDevicesResponse(); }
    Serializable* ListStrandedVolumesResponse::CreateInstance () { return new ListStrandedVolumesResponse(); }
    Serializable* MountVolumeResponse::CreateInstance () { return new MountVolumeResponse(); }
    Serializable* ObtainAdminPrivilegesResponse::CreateInstance () { return new ObtainAdminPrivilegesResponse(); }
    Serializable* SetFileOwnerResponse::CreateInstance () { return new SetFileOwnerResponse(); }

    // This leaves the stream untouched for responses that carry no data.
    void CoreServiceResponse::Deserialize (SharedPtr<Stream>) { }

    void DismountVolumeResponse::Deserialize (SharedPtr<Stream> stream)
    {
        // The volume information is the whole payload, so reading it creates a new VolumeInfo.
        DismountedVolumeInfo = Serializable::DeserializeNew<VolumeInfo> (stream);
    }

    void DismountVolumeResponse::Serialize (SharedPtr<Stream> stream) const
    {
        Serializable::Serialize (stream);
        SerializeVolumeInfo (stream, DismountedVolumeInfo);
    }

    void GetDeviceSectorSizeResponse::Deserialize (SharedPtr<Stream> stream)
    {
        // Reads the single "Size" field that Serialize writes after the header.
        Serializer (stream).Deserialize ("Size", Size);
    }

    void GetDeviceSectorSizeResponse::Serialize (SharedPtr<Stream> stream) const
    {
        Serializable::Serialize (stream);
        Serializer (stream).Serialize ("Size", Size);
    }

    void GetDeviceSizeResponse::Deserialize (SharedPtr<Stream> stream)
    {
        // Uses the same single "Size" field as the sector-size response.
        Serializer (stream).Deserialize ("Size", Size);
    }

    void GetDeviceSizeResponse::Serialize (SharedPtr<Stream> stream) const
    {
        Serializable::Serialize (stream);
        Serializer (stream).Serialize ("Size", Size);
    }

    void GetHostDevicesResponse::Deserialize (SharedPtr<Stream> stream)
    {
        // This fills HostDevices from a list that SerializeList wrote.
        Serializable::DeserializeList (stream, HostDevices);
    }

    void GetHostDevicesResponse::Serialize (SharedPtr<Stream> stream) const
    {
        Serializable::Serialize (stream);
        // HostDevices is handed to SerializeList as a HostDeviceList built from it.
        const HostDeviceList hostDevices (HostDevices);
        Serializable::SerializeList (stream, hostDevices);
    }

    void ListStrandedVolumesResponse::Deserialize (SharedPtr<Stream> stream)
    {
        Serializable::DeserializeList (stream, StrandedVolumes);
    }

    void ListStrandedVolumesResponse::Serialize (SharedPtr<Stream> stream) const
    {
        Serializable::Serialize (stream);
        // Handled the same way as the host device list, with a VolumeInfoList built from
        // StrandedVolumes.
        const VolumeInfoList strandedVolumes (StrandedVolumes);
        Serializable::SerializeList (stream, strandedVolumes);
    }

    void MountVolumeResponse::Deserialize (SharedPtr<Stream> stream)
    {
        // This reads back the volume information for the mounted volume that Serialize below
        // writes.
        MountedVolumeInfo = Serializable::DeserializeNew<VolumeInfo> (stream);
    }

    void MountVolumeResponse::Serialize (SharedPtr<Stream> stream) const
    {
        Serializable::Serialize (stream);
        // A mount response with no volume information throws here rather than being sent without
        // it.
        SerializeVolumeInfo (stream, MountedVolumeInfo);
    }

    // Registers the eleven response classes that have a CreateInstance above; CoreServiceResponse
    // itself has no entry.
    static const SerializerFactory::Registration CoreServiceResponseRegistration {
        VARNHOLDE_SERIALIZABLE_ENTRY (CheckFilesystemResponse)
        VARNHOLDE_SERIALIZABLE_ENTRY (CreateFilesystemResponse)
        VARNHOLDE_SERIALIZABLE_ENTRY (DismountFilesystemResponse)
        VARNHOLDE_SERIALIZABLE_ENTRY (DismountVolumeResponse)
        VARNHOLDE_SERIALIZABLE_ENTRY (GetDeviceSectorSizeResponse)
        VARNHOLDE_SERIALIZABLE_ENTRY (GetDeviceSizeResponse)
        VARNHOLDE_SERIALIZABLE_ENTRY (GetHostDevicesResponse)
        VARNHOLDE_SERIALIZABLE_ENTRY (ListStrandedVolumesResponse)
        VARNHOLDE_SERIALIZABLE_ENTRY (MountVolumeResponse)
        VARNHOLDE_SERIALIZABLE_ENTRY (ObtainAdminPrivilegesResponse)
        VARNHOLDE_SERIALIZABLE_ENTRY (SetFileOwnerResponse)
    };
}
