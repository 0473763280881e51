/*
 * Writes each core service request to a stream and reads it back, field by field, and registers
 * every request class with the serializer factory. Serialize passes through
 * CoreServiceRequest::Serialize, which writes the Serializable header and then the four base
 * fields, before the subclass writes its own fields. Deserialize reads no header. It reads the
 * base fields and then the subclass fields in the same order, so the two methods of a class must
 * list their fields identically. Nested VolumeInfo and MountOptions objects are written by their
 * own Serialize and read back with DeserializeNew. RequiresElevation decides per request whether
 * the service must run with administrator rights.
 */
#include "core/service/CoreServiceRequest.h"

#include "core/Core.h"
#include "platform/PlatformExceptions.h"
#include "platform/Serializer.h"
#include "platform/SerializerFactory.h"

namespace Varnholde
{
    namespace
    {
        // A request built for sending always has its nested object; one
        // without it is a caller's error, not something to dereference.
        template <class T>
        const T& Nested (const T* object)
        {
            // The base fields are already on the stream when this throws, because every caller
            // runs CoreServiceRequest::Serialize first.
            if (!object)
                throw ParameterIncorrect (SRC_POS);
            return *object;
        }
    }

    // Each factory returns a default-constructed object from new; the same classes are listed in
    // the registration at the end of the file.
    Serializable* CoreServiceRequest::CreateInstance () { return new CoreServiceRequest(); }
    Serializable* CheckFilesystemRequest::CreateInstance () { return new CheckFilesystemRequest(); }
    Serializable* CreateFilesystemRequest::CreateInstance () { return new CreateFilesystemRequest(); }
    Serializable* DismountFilesystemRequest::CreateInstance () { return new DismountFilesystemRequest(); }
    Serializable* DismountVolumeRequest::CreateInstance () { return new DismountVolumeRequest(); }
    Serializable* ExitRequest::CreateInstance () { return new ExitRequest(); }
    Serializable* GetDeviceSectorSizeRequest::CreateInstance () { return new GetDeviceSectorSizeRequest(); }
    Serializable* GetDeviceSizeRequest::CreateInstance () { return new GetDeviceSizeRequest(); }
    Serializable* GetHostDevicesRequest::CreateInstance () { return new GetHostDevicesRequest(); }
    Serializable* ListStrandedVolumesRequest::CreateInstance () { return new ListStrandedVolumesRequest(); }
    Serializable* MountVolumeRequest::CreateInstance () { return new MountVolumeRequest(); }
    Serializable* ObtainAdminPrivilegesRequest::CreateInstance () { return new ObtainAdminPrivilegesRequest(); }
    Serializable* SetFileOwnerRequest::CreateInstance () { return new SetFileOwnerRequest(); }

    // Covers the base class and ExitRequest, which do not override it.
    bool CoreServiceRequest::RequiresElevation () const { return false; }
    // This is judged against the global Core at the moment of asking. The same request can need an
    // elevated service in one process and not in a process that already has administrator rights.
    bool PrivilegedRequest::RequiresElevation () const { return !Core->HasAdminPrivileges(); }

    // Reads the fields in the order Serialize writes them, starting directly with AdminPassword,
    // since the header that Serialize writes first is not read here.
    void CoreServiceRequest::Deserialize (SharedPtr<Stream> stream)
    {
        Serializer serializer (stream);
        serializer.Deserialize ("AdminPassword", AdminPassword);
        ApplicationExecutablePath = serializer.DeserializeWString ("ApplicationExecutablePath");
        serializer.Deserialize ("ElevateUserPrivileges", ElevateUserPrivileges);
        serializer.Deserialize ("FastElevation", FastElevation);
    }

    void CoreServiceRequest::Serialize (SharedPtr<Stream> stream) const
    {
        // The header goes before any base field, so a subclass must call this before writing its
        // own fields, never after.
        Serializable::Serialize (stream);

        Serializer serializer (stream);
        serializer.Serialize ("AdminPassword", AdminPassword);
        // Paths travel as std::wstring and come back through DeserializeWString.
        serializer.Serialize ("ApplicationExecutablePath", static_cast<std::wstring> (ApplicationExecutablePath));
        serializer.Serialize ("ElevateUserPrivileges", ElevateUserPrivileges);
        serializer.Serialize ("FastElevation", FastElevation);
    }

    void CheckFilesystemRequest::Deserialize (SharedPtr<Stream> stream)
    {
        // The base fields come first on the stream, so they must be read before the nested volume
        // information.
        CoreServiceRequest::Deserialize (stream);
        MountedVolumeInfo = Serializable::DeserializeNew<VolumeInfo> (stream);
        Serializer (stream).Deserialize ("Repair", Repair);
    }

    void CheckFilesystemRequest::Serialize (SharedPtr<Stream> stream) const
    {
        CoreServiceRequest::Serialize (stream);
        // A request built with the default constructor has no volume information and throws here.
        Nested (MountedVolumeInfo.get()).Serialize (stream);
        Serializer (stream).Serialize ("Repair", Repair);
    }

    void DismountFilesystemRequest::Deserialize (SharedPtr<Stream> stream)
    {
        // The order matches Serialize below: Force, then MountPoint.
        CoreServiceRequest::Deserialize (stream);
        Serializer serializer (stream);
        serializer.Deserialize ("Force", Force);
        MountPoint = serializer.DeserializeWString ("MountPoint");
    }

    void DismountFilesystemRequest::Serialize (SharedPtr<Stream> stream) const
    {
        CoreServiceRequest::Serialize (stream);
        Serializer serializer (stream);
        serializer.Serialize ("Force", Force);
        serializer.Serialize ("MountPoint", static_cast<std::wstring> (MountPoint));
    }

    void DismountVolumeRequest::Deserialize (SharedPtr<Stream> stream)
    {
        CoreServiceRequest::Deserialize (stream);
        Serializer serializer (stream);
        serializer.Deserialize ("IgnoreOpenFiles", IgnoreOpenFiles);
        serializer.Deserialize ("SyncVolumeInfo", SyncVolumeInfo);
        // For this class the volume information comes after the two flags, unlike in
        // CheckFilesystemRequest and CreateFilesystemRequest; Serialize below keeps the same
        // order.
        MountedVolumeInfo = Serializable::DeserializeNew<VolumeInfo> (stream);
    }

    void CreateFilesystemRequest::Deserialize (SharedPtr<Stream> stream)
    {
        CoreServiceRequest::Deserialize (stream);
        MountedVolumeInfo = Serializable::DeserializeNew<VolumeInfo> (stream);
        // Filesystem stays a plain uint32 on the wire and in the request; it becomes a
        // CreatedFilesystemType only when the request is run.
        Serializer (stream).Deserialize ("Filesystem", Filesystem);
    }

    void CreateFilesystemRequest::Serialize (SharedPtr<Stream> stream) const
    {
        CoreServiceRequest::Serialize (stream);
        Nested (MountedVolumeInfo.get()).Serialize (stream);
        Serializer (stream).Serialize ("Filesystem", Filesystem);
    }

    void DismountVolumeRequest::Serialize (SharedPtr<Stream> stream) const
    {
        CoreServiceRequest::Serialize (stream);
        Serializer serializer (stream);
        serializer.Serialize ("IgnoreOpenFiles", IgnoreOpenFiles);
        serializer.Serialize ("SyncVolumeInfo", SyncVolumeInfo);
        Nested (MountedVolumeInfo.get()).Serialize (stream);
    }

    // Shared by GetDeviceSectorSizeRequest and GetDeviceSizeRequest, which add no fields beyond
    // Path.
    void DeviceRequest::Deserialize (SharedPtr<Stream> stream)
    {
        CoreServiceRequest::Deserialize (stream);
        Path = Serializer (stream).DeserializeWString ("Path");
    }

    void DeviceRequest::Serialize (SharedPtr<Stream> stream) const
    {
        CoreServiceRequest::Serialize (stream);
        Serializer (stream).Serialize ("Path", static_cast<std::wstring> (Path));
    }

    void GetHostDevicesRequest::Deserialize (SharedPtr<Stream> stream)
    {
        CoreServiceRequest::Deserialize (stream);
        Serializer (stream).Deserialize ("PathListOnly", PathListOnly);
    }

    void GetHostDevicesRequest::Serialize (SharedPtr<Stream> stream) const
    {
        CoreServiceRequest::Serialize (stream);
        Serializer (stream).Serialize ("PathListOnly", PathListOnly);
    }

    void MountVolumeRequest::Deserialize (SharedPtr<Stream> stream)
    {
        CoreServiceRequest::Deserialize (stream);
        // DeserializedOptions owns the new options, so they live as long as the request does.
        DeserializedOptions = Serializable::DeserializeNew<MountOptions> (stream);
        // Options points at the owned object, so the handler reads Options whether the request was
        // built for sending or read from a stream.
        Options = DeserializedOptions.get();
    }

    void MountVolumeRequest::Serialize (SharedPtr<Stream> stream) const
    {
        CoreServiceRequest::Serialize (stream);
        // Options is a raw pointer that is null in a default-constructed request; that case throws
        // here instead of being dereferenced.
        Nested (Options).Serialize (stream);
    }

    void SetFileOwnerRequest::Deserialize (SharedPtr<Stream> stream)
    {
        CoreServiceRequest::Deserialize (stream);
        Serializer serializer (stream);

        // The owner is read as 64 bits and only the lower 32 are kept. For example, 1000 arrives
        // as 0x00000000000003E8 and yields uid 1000, and 0x00000001000003E8 also yields 1000.
        uint64 owner;
        serializer.Deserialize ("Owner", owner);
        Owner.SystemId = static_cast<uid_t> (static_cast<uint32> (owner));
        Path = serializer.DeserializeWString ("Path");
    }

    void SetFileOwnerRequest::Serialize (SharedPtr<Stream> stream) const
    {
        CoreServiceRequest::Serialize (stream);
        Serializer serializer (stream);
        // The uid is narrowed to 32 bits before it is widened, so the upper half written is always
        // zero.
        serializer.Serialize ("Owner", static_cast<uint64> (static_cast<uint32> (Owner.SystemId)));
        serializer.Serialize ("Path", static_cast<std::wstring> (Path));
    }

    // Lists the same thirteen classes that have a CreateInstance above, including the base class
    // and ExitRequest.
    static const SerializerFactory::Registration CoreServiceRequestRegistration {
        VARNHOLDE_SERIALIZABLE_ENTRY (CoreServiceRequest)
        VARNHOLDE_SERIALIZABLE_ENTRY (CheckFilesystemRequest)
        VARNHOLDE_SERIALIZABLE_ENTRY (CreateFilesystemRequest)
        VARNHOLDE_SERIALIZABLE_ENTRY (DismountFilesystemRequest)
        VARNHOLDE_SERIALIZABLE_ENTRY (DismountVolumeRequest)
        VARNHOLDE_SERIALIZABLE_ENTRY (ExitRequest)
        VARNHOLDE_SERIALIZABLE_ENTRY (GetDeviceSectorSizeRequest)
        VARNHOLDE_SERIALIZABLE_ENTRY (GetDeviceSizeRequest)
        VARNHOLDE_SERIALIZABLE_ENTRY (GetHostDevicesRequest)
        VARNHOLDE_SERIALIZABLE_ENTRY (ListStrandedVolumesRequest)
        VARNHOLDE_SERIALIZABLE_ENTRY (MountVolumeRequest)
        VARNHOLDE_SERIALIZABLE_ENTRY (ObtainAdminPrivilegesRequest)
        VARNHOLDE_SERIALIZABLE_ENTRY (SetFileOwnerRequest)
    };
}
