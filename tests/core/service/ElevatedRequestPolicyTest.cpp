// Which mounted volume a user's request is taken to name: the one on the
// auxiliary mount its request names, whatever else shares its slot number,
// and the user's only when root recorded it for that user at mount time;
// which requests a user may send at all; and what a user's mount request
// may carry in each of its fields.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "core/mount/MountRecord.h"
#include "core/options/MountOptionsField.h"
#include "core/service/ElevatedRequestPolicy.h"
#include "core/mount/RecordDirectory.h"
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
            // The records go to root's record directory, beside those of
            // mounts of other tests: each names a host of this test (its
            // auxiliary directory) and a slot that no mount takes.
            SharedPtr<VolumeInfo> AddVolume (const std::string& auxMountPoint, const std::string& path, bool usersOwn)
            {
                const uid_t owner = usersOwn ? getuid() : getuid() + 1;
                struct stat host;
                EXPECT_EQ (0, stat (auxMountPoint.c_str(), &host));
                const VolumeSlotNumber recordedSlot = usersOwn ? RecordedOwnSlot : RecordedOthersSlot;
                std::unique_ptr<MountRecord> record (MountRecord::Create (*RecordDirectory::Open(), DirectoryPath (auxMountPoint), recordedSlot,
                    StringConverter::ToWide (path), owner, host.st_dev, host.st_ino));
                EXPECT_TRUE (record);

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
            static const VolumeSlotNumber RecordedOwnSlot = 1000001;
            static const VolumeSlotNumber RecordedOthersSlot = 1000002;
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

    // Closed by default: a request whose row names no check for a user, a
    // class without a row and a class derived from one with a row are all
    // refused with the class as the subject; a size and the list of the
    // user's leftovers (which the core answers for the user alone) are
    // let through as sent.
    TEST_F (ElevatedRequestPolicyTest, OnlyRequestsWhoseRowChecksThemForAUserAreLetThrough)
    {
        struct DerivedSizeRequest : GetDeviceSizeRequest { };
        CheckFilesystemRequest check;
        DismountFilesystemRequest dismountFilesystem;
        GetHostDevicesRequest hostDevices;
        ExitRequest exitRequest;
        CoreServiceRequest plain;
        DerivedSizeRequest derived;
        GetDeviceSizeRequest size (DevicePath (L"/dev/null"));
        ListStrandedVolumesRequest stranded;

        const struct
        {
            CoreServiceRequest& Request;
            bool Refused;
        } cases[] = {
            { check, true }, { dismountFilesystem, true }, { hostDevices, true }, { exitRequest, true }, { plain, true }, { derived, true },
            { size, false }, { stranded, false },
        };

        for (const auto& c : cases)
        {
            const std::string requestClass = StringConverter::GetTypeName (typeid (c.Request));
            SCOPED_TRACE (requestClass);
            if (!c.Refused)
            {
                EXPECT_NO_THROW (ElevatedRequestPolicy (Core, getuid(), getgid()).Apply (c.Request));
                continue;
            }
            EXPECT_THROW_EXACTLY (ElevatedRequestPolicy (Core, getuid(), getgid()).Apply (c.Request), RequestNotPermitted,
                EXPECT_EQ (StringConverter::ToWide (requestClass, true), caughtException.GetSubject()));
        }
    }

    // Each field of a mount request set away from its default, one at a
    // time: refused with the refusal of its check, or let through to the
    // core, which acts on it as the user. Every field of the table has its
    // row, so a field added later needs a decision here too.
    TEST_F (ElevatedRequestPolicyTest, EveryFieldOfAUsersMountIsRefusedCheckedOrLeftToTheCore)
    {
        TemporaryDirectory own;
        const std::string link = own / "link";
        std::filesystem::create_directory (own / "target");
        std::filesystem::create_directory_symlink (own / "target", link);
        const SharedPtr<KeyfileList> keyfiles (new KeyfileList { SharedPtr<Keyfile> (new Keyfile (L"/root/key")) });

        const struct
        {
            const char* Field;
            std::function<void (MountOptions&)> Set;
            std::string Outcome;    // the refusal's class, RequestNotPermitted with its subject; empty: let through
        } cases[] = {
            { "CachePassword", [] (MountOptions& o) { o.CachePassword = true; }, "" },
            { "FilesystemOptions", [] (MountOptions& o) { o.FilesystemOptions = L"noatime,umask=077"; }, "" },
            { "FilesystemOptions", [] (MountOptions& o) { o.FilesystemOptions = L"noatime,suid"; }, "Varnholde::MountOptionNotPermitted" },
            { "FilesystemType", [] (MountOptions& o) { o.FilesystemType = L"ext4"; }, "" },
            { "FilesystemType", [] (MountOptions& o) { o.FilesystemType = L"cifs"; }, "Varnholde::FilesystemTypeNotPermitted" },
            { "Keyfiles", [&] (MountOptions& o) { o.Keyfiles = keyfiles; }, "Varnholde::RequestNotPermitted Keyfiles" },
            { "MountPoint", [&] (MountOptions& o) { o.MountPoint.Reset (new DirectoryPath (own.GetPath())); }, "" },
            { "MountPoint", [&] (MountOptions& o) { o.MountPoint.Reset (new DirectoryPath (link)); }, "Varnholde::MountPointNotPermitted" },
            { "NoFilesystem", [] (MountOptions& o) { o.NoFilesystem = true; }, "" },
            { "NoHardwareCrypto", [] (MountOptions& o) { o.NoHardwareCrypto = false; }, "" },
            { "NoKernelCrypto", [] (MountOptions& o) { o.NoKernelCrypto = false; }, "" },
            { "Password", [] (MountOptions& o) { o.Password.Reset (new VolumePassword (L"other")); }, "" },
            { "Path", [] (MountOptions& o) { o.Path.Reset (new VolumePath (L"/root/volume")); }, "" },
            { "PartitionInSystemEncryptionScope", [] (MountOptions& o) { o.PartitionInSystemEncryptionScope = true; },
                "Varnholde::RequestNotPermitted PartitionInSystemEncryptionScope" },
            { "PreserveTimestamps", [] (MountOptions& o) { o.PreserveTimestamps = false; }, "" },
            { "Protection", [] (MountOptions& o) { o.Protection = VolumeProtection::HiddenVolumeReadOnly; }, "" },
            { "ProtectionPassword", [] (MountOptions& o) { o.ProtectionPassword.Reset (new VolumePassword (L"hidden")); }, "" },
            { "ProtectionKeyfiles", [&] (MountOptions& o) { o.ProtectionKeyfiles = keyfiles; }, "Varnholde::RequestNotPermitted ProtectionKeyfiles" },
            { "Removable", [] (MountOptions& o) { o.Removable = true; }, "" },
            { "SharedAccessAllowed", [] (MountOptions& o) { o.SharedAccessAllowed = true; }, "" },
            { "SlotNumber", [] (MountOptions& o) { o.SlotNumber = 64; }, "" },
            { "UseBackupHeaders", [] (MountOptions& o) { o.UseBackupHeaders = true; }, "" },
        };

        std::set<std::string> covered;
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.Field);
            covered.insert (c.Field);

            MountOptions options;
            options.Path.Reset (new VolumePath (L"/home/user/volume"));
            options.Keyfiles.Reset (new KeyfileList);
            c.Set (options);
            MountVolumeRequest request (&options);

            std::string outcome;
            try
            {
                ElevatedRequestPolicy (Core, getuid(), getgid()).Apply (request);
            }
            catch (const RequestNotPermitted& e)
            {
                outcome = "Varnholde::RequestNotPermitted " + StringConverter::ToSingle (e.GetSubject());
            }
            catch (const std::exception& e)
            {
                outcome = StringConverter::GetTypeName (typeid (e));
            }
            EXPECT_EQ (c.Outcome, outcome);
        }

        std::set<std::string> fields;
        for (const MountOptionsField& field : MountOptionsField::GetTable())
            fields.insert (field.Name);
        EXPECT_EQ (fields, covered);
    }
}
