// Which mounted volume a user's request is taken to name: the one on the
// auxiliary mount its record names, whatever else shares its slot number.

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "core/FuseService.h"
#include "core/service/ElevatedRequestPolicy.h"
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
            // A volume as the system lists it, served on an auxiliary mount
            // point of its own; the user's own when its control file is.
            SharedPtr<VolumeInfo> AddVolume (const std::string& auxMountPoint, const std::string& path, bool usersOwn)
            {
                SharedPtr<VolumeInfo> volume (new VolumeInfo);
                volume->SlotNumber = SharedSlot;
                volume->Path = VolumePath (std::wstring (FilesystemPath (path)));
                volume->AuxMountPoint = DirectoryPath (auxMountPoint);
                volume->LoopDevice = DevicePath (L"/dev/loop" + std::to_wstring (Core.MountedVolumes.size()));
                volume->VirtualDevice = volume->LoopDevice;
                if (usersOwn)
                    std::ofstream (auxMountPoint + FuseService::GetControlPath());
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

        // The user's auxiliary mount with another volume's record is none the system listed.
        SharedPtr<VolumeInfo> forged = Copy (*others);
        forged->AuxMountPoint = own->AuxMountPoint;
        EXPECT_THROW_AT (Dismount (forged, permitted), VolumeOfAnotherUser, "Varnholde::ElevatedRequestPolicy::GetOwnMountedVolume");
    }
}
