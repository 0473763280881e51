#include "core/service/ElevatedRequestPolicy.h"

#include <sys/stat.h>

#include <string>
#include <typeinfo>

#include "core/CoreExceptions.h"
#include "core/mount/MountRecord.h"
#include "core/options/MountOptionsField.h"
#include "core/service/CoreServiceRequestTable.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    void ElevatedRequestPolicy::Apply (CoreServiceRequest& request) const
    {
        const CoreServiceRequestTable::Row* row = CoreServiceRequestTable::Find (request);
        if (!row || !row->UserCheck)
            throw RequestNotPermitted (SRC_POS, StringConverter::ToWide (StringConverter::GetTypeName (typeid (request)), true));

        (this->*row->UserCheck) (request);
    }

    void ElevatedRequestPolicy::ApplyToCreateFilesystem (CoreServiceRequest& request) const
    {
        CreateFilesystemRequest& create = static_cast<CreateFilesystemRequest&> (request);
        create.MountedVolumeInfo = GetOwnMountedVolume (create.MountedVolumeInfo);
    }

    void ElevatedRequestPolicy::ApplyToDismountVolume (CoreServiceRequest& request) const
    {
        DismountVolumeRequest& dismount = static_cast<DismountVolumeRequest&> (request);
        dismount.MountedVolumeInfo = GetOwnMountedVolume (dismount.MountedVolumeInfo);
    }

    void ElevatedRequestPolicy::ApplyToMountVolume (CoreServiceRequest& request) const
    {
        MountVolumeRequest& mount = static_cast<MountVolumeRequest&> (request);
        if (!mount.Options)
            throw ParameterIncorrect (SRC_POS);
        MountOptions& options = *mount.Options;

        // Every field the request carries, each as its entry says.
        const MountOptionsRequester requester { [this] (const DirectoryPath& directory) { return ServiceCore.IsDefaultMountPoint (directory); }, Requester, RequesterGroup };
        for (const MountOptionsField& field : MountOptionsField::GetTable())
        {
            switch (field.UserAccess)
            {
            case MountOptionsUserAccess::Refused:
                if (!field.IsDefault (options))
                    throw RequestNotPermitted (SRC_POS, StringConverter::ToWide (field.Name));
                break;
            case MountOptionsUserAccess::Checked:
                field.CheckForUser (options, requester);
                break;
            case MountOptionsUserAccess::CheckedByCore:
            case MountOptionsUserAccess::Free:
                break;
            }
        }
    }

    void ElevatedRequestPolicy::PermitAsSent (CoreServiceRequest&) const
    {
    }

    SharedPtr<VolumeInfo> ElevatedRequestPolicy::GetOwnMountedVolume (const SharedPtr<VolumeInfo>& claimed) const
    {
        if (!claimed)
            throw ParameterIncorrect (SRC_POS);

        // The volume is the one the system lists on the auxiliary mount the
        // request names, which no other mount shares (a slot number may be
        // another program's as well), and the user's by what was recorded
        // when it was mounted. What else the request says of it (its
        // devices, a half-done dismount's view of them) is not used: the
        // dismount acts on what the service found.
        for (const SharedPtr<VolumeInfo>& mounted : ServiceCore.GetMountedVolumes())
        {
            if (mounted->AuxMountPoint != claimed->AuxMountPoint)
                continue;

            if (!IsOwnVolume (*mounted))
                break;
            return mounted;
        }

        throw VolumeOfAnotherUser (SRC_POS, claimed->Path);
    }

    bool ElevatedRequestPolicy::IsOwnVolume (const VolumeInfo& mountedVolume) const
    {
        // Whom the mount was made for, as root recorded it before it made
        // anything; a mount without a record is nobody's to dismount here.
        const std::unique_ptr<MountRecord> record = MountRecord::Open (mountedVolume.AuxMountPoint);
        return record && record->Owner == Requester;
    }
}
