#ifndef VARNHOLDE_CORE_SERVICE_CORESERVICEREQUEST_H
#define VARNHOLDE_CORE_SERVICE_CORESERVICEREQUEST_H

#include <string>

#include "core/options/MountOptions.h"
#include "platform/FilesystemPath.h"
#include "platform/Serializable.h"
#include "platform/SharedPtr.h"
#include "platform/Stream.h"
#include "volume/VolumeInfo.h"

namespace Varnholde
{
    // One privileged core operation on its way to the core service. Every
    // request begins with the four base fields after its header:
    // "AdminPassword", "ApplicationExecutablePath", "ElevateUserPrivileges",
    // "FastElevation"; its own fields follow in the order its Serialize
    // writes them. The sending side fills the base fields only for a request
    // that needs administrator rights; AdminPassword is blanked as soon as
    // it has served.
    class CoreServiceRequest : public Serializable
    {
    public:
        CoreServiceRequest () : ElevateUserPrivileges (false), FastElevation (false) { }
        ~CoreServiceRequest () override { }

        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;
        // False here and for the exit request; see PrivilegedRequest.
        virtual bool RequiresElevation () const;
        // Whether the user may be asked for the administrator password when
        // sudo wants one for this request.
        virtual bool MayAskForAdminPassword () const { return true; }

        static Serializable* CreateInstance ();

        std::string AdminPassword;
        FilePath ApplicationExecutablePath;
        bool ElevateUserPrivileges;
        bool FastElevation;
    };

    // A request that the service runs with administrator rights: the
    // process that asks without them needs an elevated service.
    class PrivilegedRequest : public CoreServiceRequest
    {
    public:
        ~PrivilegedRequest () override { }

        // True when the process that asks lacks administrator rights.
        bool RequiresElevation () const override;

    protected:
        PrivilegedRequest () { }
    };

    // The volume information comes before the flag ("Repair").
    class CheckFilesystemRequest : public PrivilegedRequest
    {
    public:
        CheckFilesystemRequest () : Repair (false) { }
        CheckFilesystemRequest (SharedPtr<VolumeInfo> volumeInfo, bool repair) : MountedVolumeInfo (volumeInfo), Repair (repair) { }
        ~CheckFilesystemRequest () override { }

        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;

        static Serializable* CreateInstance ();

        SharedPtr<VolumeInfo> MountedVolumeInfo;
        bool Repair;
    };

    // Makes the filesystem on the device of a volume mounted without one:
    // the volume information, then "Filesystem" (a CreatedFilesystemType).
    class CreateFilesystemRequest : public PrivilegedRequest
    {
    public:
        CreateFilesystemRequest () : Filesystem (0) { }
        CreateFilesystemRequest (SharedPtr<VolumeInfo> volumeInfo, uint32 filesystem) : Filesystem (filesystem), MountedVolumeInfo (volumeInfo) { }
        ~CreateFilesystemRequest () override { }

        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;

        static Serializable* CreateInstance ();

        uint32 Filesystem;
        SharedPtr<VolumeInfo> MountedVolumeInfo;
    };

    // "Force", then "MountPoint".
    class DismountFilesystemRequest : public PrivilegedRequest
    {
    public:
        DismountFilesystemRequest () : Force (false) { }
        DismountFilesystemRequest (const DirectoryPath& mountPoint, bool force) : Force (force), MountPoint (mountPoint) { }
        ~DismountFilesystemRequest () override { }

        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;

        static Serializable* CreateInstance ();

        bool Force;
        DirectoryPath MountPoint;
    };

    // The two flags ("IgnoreOpenFiles", "SyncVolumeInfo") come before the
    // volume information.
    class DismountVolumeRequest : public PrivilegedRequest
    {
    public:
        DismountVolumeRequest () : IgnoreOpenFiles (false), SyncVolumeInfo (false) { }
        DismountVolumeRequest (SharedPtr<VolumeInfo> volumeInfo, bool ignoreOpenFiles, bool syncVolumeInfo)
            : IgnoreOpenFiles (ignoreOpenFiles), MountedVolumeInfo (volumeInfo), SyncVolumeInfo (syncVolumeInfo) { }
        ~DismountVolumeRequest () override { }

        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;

        static Serializable* CreateInstance ();

        bool IgnoreOpenFiles;
        SharedPtr<VolumeInfo> MountedVolumeInfo;
        bool SyncVolumeInfo;
    };

    // Ends the service loop that reads it; no answer comes.
    class ExitRequest : public CoreServiceRequest
    {
    public:
        ExitRequest () { }
        ~ExitRequest () override { }

        static Serializable* CreateInstance ();
    };

    // A question about one device, named by "Path" after the base fields.
    class DeviceRequest : public PrivilegedRequest
    {
    public:
        ~DeviceRequest () override { }

        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;

        DevicePath Path;

    protected:
        DeviceRequest () { }
        explicit DeviceRequest (const DevicePath& path) : Path (path) { }
    };

    class GetDeviceSectorSizeRequest : public DeviceRequest
    {
    public:
        GetDeviceSectorSizeRequest () { }
        explicit GetDeviceSectorSizeRequest (const DevicePath& path) : DeviceRequest (path) { }
        ~GetDeviceSectorSizeRequest () override { }

        static Serializable* CreateInstance ();
    };

    class GetDeviceSizeRequest : public DeviceRequest
    {
    public:
        GetDeviceSizeRequest () { }
        explicit GetDeviceSizeRequest (const DevicePath& path) : DeviceRequest (path) { }
        ~GetDeviceSizeRequest () override { }

        static Serializable* CreateInstance ();
    };

    class GetHostDevicesRequest : public PrivilegedRequest
    {
    public:
        GetHostDevicesRequest () : PathListOnly (false) { }
        explicit GetHostDevicesRequest (bool pathListOnly) : PathListOnly (pathListOnly) { }
        ~GetHostDevicesRequest () override { }

        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;

        static Serializable* CreateInstance ();

        bool PathListOnly;
    };

    // The requester's own volumes whose server is gone, and what mounts
    // that ended early left: only root reads the records that tell whose
    // they are. Asked for while volumes are listed, which never asks for a
    // password: a sudo that wants one leaves the list without them.
    class ListStrandedVolumesRequest : public PrivilegedRequest
    {
    public:
        ListStrandedVolumesRequest () { }
        ~ListStrandedVolumesRequest () override { }

        bool MayAskForAdminPassword () const override { return false; }

        static Serializable* CreateInstance ();
    };

    // Asks nothing of the service but to be there with administrator
    // rights: the elevation happens when it is sent.
    class ObtainAdminPrivilegesRequest : public PrivilegedRequest
    {
    public:
        ObtainAdminPrivilegesRequest () { }
        ~ObtainAdminPrivilegesRequest () override { }

        static Serializable* CreateInstance ();
    };

    // Built for sending, Options points at the caller's options, which the
    // request neither copies nor frees. Read from a stream, it points at the
    // options that DeserializedOptions owns.
    class MountVolumeRequest : public PrivilegedRequest
    {
    public:
        MountVolumeRequest () : Options (nullptr) { }
        explicit MountVolumeRequest (MountOptions* options) : Options (options) { }
        ~MountVolumeRequest () override { }

        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;

        static Serializable* CreateInstance ();

        MountOptions* Options;
        SharedPtr<MountOptions> DeserializedOptions;
    };

    // "Owner" travels as a 64-bit number whose upper half is zero; a reader
    // keeps the lower 32 bits.
    class SetFileOwnerRequest : public PrivilegedRequest
    {
    public:
        SetFileOwnerRequest () { }
        SetFileOwnerRequest (const FilesystemPath& path, const UserId& owner) : Owner (owner), Path (path) { }
        ~SetFileOwnerRequest () override { }

        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;

        static Serializable* CreateInstance ();

        UserId Owner;
        FilesystemPath Path;
    };
}

#endif
