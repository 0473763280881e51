/*
 * Declares the responses the core service sends back, one class for each kind of request. Each is
 * a CoreServiceResponse, whose constructor is protected, so only these concrete kinds are ever
 * made, and each offers a static CreateInstance factory. Responses that only confirm success
 * declare no fields and no serialisation of their own. Those that return data override both
 * Serialize and Deserialize for their fields: a volume's info, a sector size, a device size, or a
 * list of host devices or stranded volumes.
 */
#ifndef VARNHOLDE_CORE_SERVICE_CORESERVICERESPONSE_H
#define VARNHOLDE_CORE_SERVICE_CORESERVICERESPONSE_H

#include "core/system/HostDevice.h"
#include "platform/PlatformBase.h"
#include "platform/Serializable.h"
#include "platform/SharedPtr.h"
#include "platform/Stream.h"
#include "volume/VolumeInfo.h"

namespace Varnholde
{
    // The answer of the core service to one request: its fields follow the
    // header. A failed request is answered by the serialised exception instead.
    // An answer that only tells of success has the header alone.
    class CoreServiceResponse : public Serializable
    {
    public:
        ~CoreServiceResponse () override { }

        void Deserialize (SharedPtr<Stream> stream) override;

    protected:
        // Protected, so a bare response with no kind cannot be built; each reply is one of the
        // classes below.
        CoreServiceResponse () { }
    };

    class CheckFilesystemResponse : public CoreServiceResponse
    {
    public:
        // Nothing but success to report, so it adds no field and keeps the base's Deserialize.
        CheckFilesystemResponse () { }
        static Serializable* CreateInstance ();
    };

    class CreateFilesystemResponse : public CoreServiceResponse
    {
    public:
        CreateFilesystemResponse () { }
        static Serializable* CreateInstance ();
    };

    class DismountFilesystemResponse : public CoreServiceResponse
    {
    public:
        DismountFilesystemResponse () { }
        static Serializable* CreateInstance ();
    };

    class DismountVolumeResponse : public CoreServiceResponse
    {
    public:
        DismountVolumeResponse () { }
        // The default constructor leaves DismountedVolumeInfo empty; this one is used when there
        // is a dismounted volume to report.
        explicit DismountVolumeResponse (SharedPtr<VolumeInfo> volumeInfo) : DismountedVolumeInfo (volumeInfo) { }
        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;
        static Serializable* CreateInstance ();

        SharedPtr<VolumeInfo> DismountedVolumeInfo;
    };

    class GetDeviceSectorSizeResponse : public CoreServiceResponse
    {
    public:
        // Size starts at 0, so a default-built response holds a defined value rather than an
        // indeterminate one.
        GetDeviceSectorSizeResponse () : Size (0) { }
        // Sector sizes fit in 32 bits, unlike the device size below, which is held in 64.
        explicit GetDeviceSectorSizeResponse (uint32 size) : Size (size) { }
        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;
        static Serializable* CreateInstance ();

        uint32 Size;
    };

    class GetDeviceSizeResponse : public CoreServiceResponse
    {
    public:
        GetDeviceSizeResponse () : Size (0) { }
        // A whole device's byte count can exceed 4 GiB, hence uint64 here against uint32 for the
        // sector size.
        explicit GetDeviceSizeResponse (uint64 size) : Size (size) { }
        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;
        static Serializable* CreateInstance ();

        uint64 Size;
    };

    // The devices travel as a list: "list<HostDevice>", "ListSize", then each device whole.
    class GetHostDevicesResponse : public CoreServiceResponse
    {
    public:
        GetHostDevicesResponse () { }
        // The default constructor leaves HostDevices empty, which is also how a host with no
        // devices is told.
        explicit GetHostDevicesResponse (const HostDeviceList& hostDevices) : HostDevices (hostDevices) { }
        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;
        static Serializable* CreateInstance ();

        HostDeviceList HostDevices;
    };

    // The volumes travel as a list: "list<VolumeInfo>", "ListSize", then each volume whole.
    class ListStrandedVolumesResponse : public CoreServiceResponse
    {
    public:
        ListStrandedVolumesResponse () { }
        // An empty StrandedVolumes list means no stranded volume was found.
        explicit ListStrandedVolumesResponse (const VolumeInfoList& strandedVolumes) : StrandedVolumes (strandedVolumes) { }
        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;
        static Serializable* CreateInstance ();

        VolumeInfoList StrandedVolumes;
    };

    class MountVolumeResponse : public CoreServiceResponse
    {
    public:
        MountVolumeResponse () { }
        // Carries the volume as mounted; the default constructor leaves MountedVolumeInfo empty.
        explicit MountVolumeResponse (SharedPtr<VolumeInfo> volumeInfo) : MountedVolumeInfo (volumeInfo) { }
        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;
        static Serializable* CreateInstance ();

        SharedPtr<VolumeInfo> MountedVolumeInfo;
    };

    class ObtainAdminPrivilegesResponse : public CoreServiceResponse
    {
    public:
        // Success is the whole answer, so there is no field and no override.
        ObtainAdminPrivilegesResponse () { }
        static Serializable* CreateInstance ();
    };

    class SetFileOwnerResponse : public CoreServiceResponse
    {
    public:
        // The owner change carries no result beyond success.
        SetFileOwnerResponse () { }
        static Serializable* CreateInstance ();
    };
}

#endif
