/*
 * Dispatches a core service request by its exact dynamic class. The dispatch goes to a row that
 * pairs an optional ElevatedRequestPolicy check with a static handler. Find looks up the row, and
 * each handler casts the request to the row's class. It then calls the matching operation on the
 * global Core and serializes a response of the matching type to the output stream. An exception
 * from Core or from a check in a handler leaves that handler's response unwritten.
 */
#include "core/service/CoreServiceRequestTable.h"

#include "core/Core.h"
#include "core/CoreUnix.h"
#include "core/service/CoreServiceResponse.h"
#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    const CoreServiceRequestTable::Row* CoreServiceRequestTable::Find (const CoreServiceRequest& request)
    {
        // The array is built once on first use. The order of the rows does not matter, because no
        // two rows share a class.
        static const Row rows[] = {
            { typeid (CheckFilesystemRequest), nullptr, &RunCheckFilesystem },
            // Root makes the filesystem itself on the device of the user's own volume.
            { typeid (CreateFilesystemRequest), &ElevatedRequestPolicy::ApplyToCreateFilesystem, &RunCreateFilesystem },
            { typeid (DismountFilesystemRequest), nullptr, &RunDismountFilesystem },
            { typeid (DismountVolumeRequest), &ElevatedRequestPolicy::ApplyToDismountVolume, &RunDismountVolume },
            // The core opens the device as the user: a size of what the user could read anyway.
            { typeid (GetDeviceSectorSizeRequest), &ElevatedRequestPolicy::PermitAsSent, &RunGetDeviceSectorSize },
            { typeid (GetDeviceSizeRequest), &ElevatedRequestPolicy::PermitAsSent, &RunGetDeviceSize },
            { typeid (GetHostDevicesRequest), nullptr, &RunGetHostDevices },
            // The core answers for the requester's own records alone.
            { typeid (ListStrandedVolumesRequest), &ElevatedRequestPolicy::PermitAsSent, &RunListStrandedVolumes },
            { typeid (MountVolumeRequest), &ElevatedRequestPolicy::ApplyToMountVolume, &RunMountVolume },
            // Does nothing: the rights it brings serve the requests that follow, each checked on its own.
            { typeid (ObtainAdminPrivilegesRequest), &ElevatedRequestPolicy::PermitAsSent, &RunObtainAdminPrivileges },
            // A node a user held for a moment could be held for ever.
            { typeid (SetFileOwnerRequest), nullptr, &RunSetFileOwner },
        };

        // Because CoreServiceRequest is polymorphic, typeid gives the object's dynamic class. A
        // class derived from a listed one therefore finds no row.
        const std::type_info& requestClass = typeid (request);
        for (const Row& row : rows)
        {
            if (row.RequestClass == requestClass)
                return &row;
        }
        // This is reached, for example, by ExitRequest and by a bare CoreServiceRequest, neither
        // of which has a row.
        return nullptr;
    }

    // Each handler is reached only through its own row, so the request is of the row's class.

    void CoreServiceRequestTable::RunCheckFilesystem (CoreServiceRequest& request, SharedPtr<Stream> output)
    {
        const CheckFilesystemRequest& check = static_cast<const CheckFilesystemRequest&> (request);
        // The check result is not passed back; success is signalled only by writing the empty
        // response.
        Core->CheckFilesystem (check.MountedVolumeInfo, check.Repair);
        CheckFilesystemResponse().Serialize (output);
    }

    void CoreServiceRequestTable::RunCreateFilesystem (CoreServiceRequest& request, SharedPtr<Stream> output)
    {
        const CreateFilesystemRequest& create = static_cast<const CreateFilesystemRequest&> (request);
        // The wire value is converted to CreatedFilesystemType::Enum here, just before the core
        // uses it.
        Core->CreateFilesystem (create.MountedVolumeInfo, static_cast<CreatedFilesystemType::Enum> (create.Filesystem));
        CreateFilesystemResponse().Serialize (output);
    }

    void CoreServiceRequestTable::RunDismountFilesystem (CoreServiceRequest& request, SharedPtr<Stream> output)
    {
        const DismountFilesystemRequest& dismount = static_cast<const DismountFilesystemRequest&> (request);
        Core->DismountFilesystem (dismount.MountPoint, dismount.Force);
        DismountFilesystemResponse().Serialize (output);
    }

    void CoreServiceRequestTable::RunDismountVolume (CoreServiceRequest& request, SharedPtr<Stream> output)
    {
        const DismountVolumeRequest& dismount = static_cast<const DismountVolumeRequest&> (request);
        // The response carries the volume information that the core returns for the dismounted
        // volume.
        DismountVolumeResponse (Core->DismountVolume (dismount.MountedVolumeInfo, dismount.IgnoreOpenFiles, dismount.SyncVolumeInfo))
            .Serialize (output);
    }

    void CoreServiceRequestTable::RunGetDeviceSectorSize (CoreServiceRequest& request, SharedPtr<Stream> output)
    {
        // The device path is the only input to this handler.
        GetDeviceSectorSizeResponse (Core->GetDeviceSectorSize (static_cast<const GetDeviceSectorSizeRequest&> (request).Path)).Serialize (output);
    }

    void CoreServiceRequestTable::RunGetDeviceSize (CoreServiceRequest& request, SharedPtr<Stream> output)
    {
        GetDeviceSizeResponse (Core->GetDeviceSize (static_cast<const GetDeviceSizeRequest&> (request).Path)).Serialize (output);
    }

    // Writes only an empty response. The point of the request is that the service answering it has
    // administrator rights.
    void CoreServiceRequestTable::RunObtainAdminPrivileges (CoreServiceRequest&, SharedPtr<Stream> output)
    {
        ObtainAdminPrivilegesResponse().Serialize (output);
    }

    void CoreServiceRequestTable::RunGetHostDevices (CoreServiceRequest& request, SharedPtr<Stream> output)
    {
        GetHostDevicesResponse (Core->GetHostDevices (static_cast<const GetHostDevicesRequest&> (request).PathListOnly)).Serialize (output);
    }

    void CoreServiceRequestTable::RunListStrandedVolumes (CoreServiceRequest&, SharedPtr<Stream> output)
    {
        // GetStrandedVolumes exists only on CoreUnix. With another kind of core the request is
        // refused with ParameterIncorrect, and no response is written.
        const CoreUnix* core = dynamic_cast<const CoreUnix*> (Core.get());
        if (!core)
            throw ParameterIncorrect (SRC_POS);
        ListStrandedVolumesResponse (core->GetStrandedVolumes()).Serialize (output);
    }

    void CoreServiceRequestTable::RunMountVolume (CoreServiceRequest& request, SharedPtr<Stream> output)
    {
        MountVolumeRequest& mount = static_cast<MountVolumeRequest&> (request);
        // Options is null only for a request constructed without options; a deserialized request
        // points at DeserializedOptions.
        if (!mount.Options)
            throw ParameterIncorrect (SRC_POS);
        // The core mounts from the request's options, and the response carries the resulting
        // volume information.
        MountVolumeResponse (Core->MountVolume (*mount.Options)).Serialize (output);
    }

    void CoreServiceRequestTable::RunSetFileOwner (CoreServiceRequest& request, SharedPtr<Stream> output)
    {
        const SetFileOwnerRequest& setOwner = static_cast<const SetFileOwnerRequest&> (request);
        // Like the stranded-volume list, setting an owner needs the Unix core.
        const CoreUnix* core = dynamic_cast<const CoreUnix*> (Core.get());
        if (!core)
            throw ParameterIncorrect (SRC_POS);
        core->SetFileOwner (setOwner.Path, setOwner.Owner);
        SetFileOwnerResponse().Serialize (output);
    }
}
