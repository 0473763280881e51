// Which mounted volume a user's request is taken to name: the one on the
// auxiliary mount its request names, whatever else shares its slot number,
// and the user's only when root recorded it for that user at mount time.

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "core/MountRecord.h"
#include "core/RootOwnedDirectory.h"
#include "core/service/ElevatedRequestPolicy.h"
#include "platform/StringConverter.h"
#include "tests/core/object/TableCore.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        class ElevatedRequestPolicyTest : public ::testing::Test
        {
        protected:
            ~ElevatedRequestPolicyTest () override
            {
                for (const std::string& auxMountPoint : { OthersAux.GetPath(), OwnAux.GetPath() })
                {
                    if (const std::unique_ptr<MountRecord> record = MountRecord::Open (DirectoryPath (auxMountPoint)))
                        record->Remove();
                }
            }

            // A volume as the system lists it, served on an auxiliary mount
            // point of its own, with the record root wrote for its user.
            SharedPtr<VolumeInfo> AddVolume (const std::string& auxMountPoint, const std::string& path, bool usersOwn)
            {
                const std::string parent = auxMountPoint.substr (0, auxMountPoint.rfind ('/'));
                const std::string name = auxMountPoint.substr (auxMountPoint.rfind ('/') + 1);
                const uid_t owner = usersOwn ? getuid() : getuid() + 1;
                EXPECT_TRUE (MountRecord::Create (RootOwnedDirectory (DirectoryPath (parent), true), name, SharedSlot,
                    StringConverter::ToWide (path), owner, 0, 0));

                SharedPtr<VolumeInfo> volume (new VolumeInfo);
                volume->SlotNumber = SharedSlot;
                volume->Path = VolumePath (std::wstring (FilesystemPath (path)));
                volume->AuxMountPoint = DirectoryPath (auxMountPoint);
                volume->LoopDevice = DevicePath (L"/dev/loop" + std::to_wstring (Core.MountedVolumes.size()));
                volume->VirtualDevice = volume->LoopDevice;
                Core.MountedVolumes.push_back (volume);
                return volume;
            }

            static SharedPtr<VolumeInfo> Copy (const VolumeInfo& volume) { return SharedPtr<VolumeInfo> (new VolumeInfo (volume)); }

            void Dismount (SharedPtr<VolumeInfo> claimed, SharedPtr<VolumeInfo>& permitted)
            {
                DismountVolumeRequest request (claimed, false, false);
                ElevatedRequestPolicy (Core, getuid(), getgid()).Apply (request);
                permitted = request.MountedVolumeInfo;
            }

            static const VolumeSlotNumber SharedSlot = 3;
            TableCore Core;
            TemporaryDirectory OthersAux;
            TemporaryDirectory OwnAux;
        };
    }

    // Two program runs that each picked the first free slot at the same
    // moment both serve slot 3: the user's dismount reaches its own volume,
    // and nothing that claims the other's.
    TEST_F (ElevatedRequestPolicyTest, ADismountNamesTheVolumeByItsAuxiliaryMountNotItsSlot)
    {
        const SharedPtr<VolumeInfo> others = AddVolume (OthersAux.GetPath(), "/srv/others.img", false);
        const SharedPtr<VolumeInfo> own = AddVolume (OwnAux.GetPath(), "/srv/own.img", true);

        SharedPtr<VolumeInfo> permitted;
        Dismount (Copy (*own), permitted);
        EXPECT_EQ (own.get(), permitted.get());

        EXPECT_THROW_AT (Dismount (Copy (*others), permitted), VolumeOfAnotherUser, "Varnholde::ElevatedRequestPolicy::GetOwnMountedVolume");

        // A request that names the user's auxiliary mount with another
        // volume's path and devices is taken to name what the system lists
        // there: the user's own volume, never the other one.
        SharedPtr<VolumeInfo> forged = Copy (*others);
        forged->AuxMountPoint = own->AuxMountPoint;
        Dismount (forged, permitted);
        EXPECT_EQ (own.get(), permitted.get());
    }
}
