// The device walk of the auto-mount over a core whose devices and mount
// outcomes follow a script: which devices are tried, with which slot and
// access, what is passed over in silence, and what ends the walk.

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "core/CoreLinux.h"
#include "main/texts/LanguageStrings.h"
#include "tests/main/ReplacedCore.h"
#include "tests/main/ScriptedInterface.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Each value scripts what one MountVolume call does: Mounted and MountedProtected return a
        // volume, and every other value throws the exception of its kind, so the walk can be
        // driven through each way a device fails.
        enum class Outcome
        {
            // MountedProtected differs from Mounted only in the protection the returned volume
            // reports. WrongPassword is also what a device gets once its script is used up, or
            // when it never had one.
            Mounted, MountedProtected, WrongPassword, NoVolumeData, InUse, NoElevation,
            // The volume opens, but its filesystem does not mount.
            MountCommandFails, HoldsNoFilesystem, JournalNeedsReplay, OwnerlessFilesystemRefused
        };

        // A core whose device list and mounted list are plain public fields that the tests fill.
        // MountVolume logs each call in Attempts and takes the next outcome from the front of that
        // path's script. A successful mount is appended to Mounted, so later calls, and a second
        // walk, see it as mounted.
        class DeviceScriptCore : public CoreLinux
        {
        public:
            // The flag is ignored: the walk always sees exactly the disks added with AddDisk, each
            // carrying its partitions.
            HostDeviceList GetHostDevices (bool) const override { return Devices; }
            // The path argument is ignored and the whole list is returned, so the walk can tell
            // which devices are already mounted and which slots they hold.
            VolumeInfoList GetMountedVolumes (const VolumePath& = VolumePath()) const override { return Mounted; }
            // No slot is claimed outside Mounted, and every mount point is free, so the slot the
            // walk picks depends only on the volumes in Mounted.
            std::set<VolumeSlotNumber> GetClaimedSlotNumbers () const override { return std::set<VolumeSlotNumber>(); }
            bool IsMountPointAvailable (const DirectoryPath&) const override { return true; }

            SharedPtr<VolumeInfo> MountVolume (MountOptions& options) override
            {
                const std::string path = StringConverter::ToSingle (std::wstring (*options.Path));
                // The logged form is the path, then " shared" when shared access was asked for,
                // then the slot, for example "/dev/sdy shared slot 2". The tests compare whole
                // lists of these strings, in order.
                Attempts.push_back (path + (options.SharedAccessAllowed ? " shared" : "") + " slot " + std::to_string (options.SlotNumber));

                // operator[] creates an empty script for a path nobody scripted, so such a device
                // falls to WrongPassword below.
                std::deque<Outcome>& outcomes = Outcomes[path];
                // Example: with "/dev/sdy" scripted as { InUse, Mounted }, the first call pops
                // InUse and throws VolumeHostInUse. The retry then pops Mounted and succeeds. Any
                // third call would get WrongPassword.
                const Outcome outcome = outcomes.empty() ? Outcome::WrongPassword : outcomes.front();
                if (!outcomes.empty())
                    outcomes.pop_front();

                // Mounted and MountedProtected reach default and go on to build the volume; every
                // other outcome leaves by an exception.
                switch (outcome)
                {
                case Outcome::WrongPassword: throw PasswordIncorrect (SRC_POS);
                case Outcome::NoVolumeData: throw MissingVolumeData (SRC_POS);
                case Outcome::InUse: throw VolumeHostInUse (SRC_POS);
                case Outcome::NoElevation: throw ElevationFailed ("sudo refused", "sudo", 1, "");
                case Outcome::MountCommandFails: throw ExecutedProcessFailed ("mount failed", "mount", 32, "wrong fs type");
                case Outcome::HoldsNoFilesystem: throw VolumeHoldsNoFilesystem (SRC_POS, *options.Path);
                case Outcome::JournalNeedsReplay: throw FilesystemJournalNeedsReplay (SRC_POS);
                case Outcome::OwnerlessFilesystemRefused: throw OwnerlessFilesystemNotMounted (SRC_POS, L"vfat");
                default: break;
                }

                SharedPtr<VolumeInfo> volume (new VolumeInfo);
                volume->Path = *options.Path;
                volume->SlotNumber = options.SlotNumber;
                volume->Protection = outcome == Outcome::MountedProtected ? VolumeProtection::HiddenVolumeReadOnly : VolumeProtection::None;
                // Once a volume is in Mounted its slot counts as taken, which is why the next
                // success in the same walk gets the next slot number.
                Mounted.push_back (volume);
                return volume;
            }

            // A disk followed by its partitions.
            void AddDisk (const std::string& disk, const std::vector<std::string>& partitions)
            {
                // The disk itself is a device the walk can try, ahead of its partitions, as the
                // first test's attempt list shows.
                SharedPtr<HostDevice> device (new HostDevice);
                device->Path = DevicePath (StringConverter::ToWide (disk));
                for (const std::string& partition : partitions)
                {
                    SharedPtr<HostDevice> part (new HostDevice);
                    part->Path = DevicePath (StringConverter::ToWide (partition));
                    device->Partitions.push_back (part);
                }
                Devices.push_back (device);
            }

            HostDeviceList Devices;
            VolumeInfoList Mounted;
            std::map<std::string, std::deque<Outcome>> Outcomes;
            std::vector<std::string> Attempts;
        };

        // Each test gets a fresh scripted core installed through ReplacedCore. Each test also gets
        // an interface that records what it shows, and options carrying a password and no
        // keyfiles.
        class AutoMountDevicesTest : public ::testing::Test
        {
        protected:
            // The texts are loaded once for the suite, so that Warning and Info can look up the
            // words the interface is expected to show.
            static void SetUpTestSuite () { Messages.Load(); }

            // Scripted is declared before Replaced, so it is set before Replaced is built from it.
            // The fixture keeps the raw pointer to script the core and read its log.
            AutoMountDevicesTest () : Scripted (new DeviceScriptCore), Replaced (Scripted)
            {
                Options.Password = PasswordOf ("password");
            }

            // The bytes of the string make up the password, without its terminator.
            static SharedPtr<VolumePassword> PasswordOf (const std::string& text)
            {
                return SharedPtr<VolumePassword> (new VolumePassword (reinterpret_cast<const byte*> (text.data()), text.size()));
            }

            // These build the exact line that ScriptedInterface records in Shown for a warning or
            // an info, so expectations can name messages by key.
            static std::string Warning (const char* key) { return "warning: " + ScriptedInterface::Narrow (Messages[key]); }
            static std::string Info (const char* key) { return "info: " + ScriptedInterface::Narrow (Messages[key]); }

            // The same "path slot N" form as Attempts, without the shared marker, so mounted lists
            // and attempt lists read alike.
            std::vector<std::string> MountedPaths (const VolumeInfoList& volumes) const
            {
                std::vector<std::string> paths;
                for (const SharedPtr<VolumeInfo>& volume : volumes)
                    paths.push_back (StringConverter::ToSingle (std::wstring (volume->Path)) + " slot " + std::to_string (volume->SlotNumber));
                return paths;
            }

            DeviceScriptCore* Scripted;
            ReplacedCore Replaced;
            ScriptedInterface Interface;
            MountOptions Options;
        };
    }

    // Trace: /dev/sdx is unscripted and fails as a wrong password, and /dev/sdx1 has no volume
    // data; both pass silently at slot 1. /dev/sdx2 mounts at slot 1. /dev/sdy is in use at slot
    // 2, is retried with shared access, and mounts there.
    TEST_F (AutoMountDevicesTest, EveryDeviceIsTriedAndOnlyTheOnesThatOpenAreMounted)
    {
        Scripted->AddDisk ("/dev/sdx", { "/dev/sdx1", "/dev/sdx2" });
        Scripted->AddDisk ("/dev/sdy", {});
        Scripted->Outcomes["/dev/sdx1"] = { Outcome::NoVolumeData };
        Scripted->Outcomes["/dev/sdx2"] = { Outcome::Mounted };
        Scripted->Outcomes["/dev/sdy"] = { Outcome::InUse, Outcome::Mounted };

        // The qualified call binds to UserInterface's own walk, whatever ScriptedInterface
        // overrides.
        const VolumeInfoList mounted = Interface.UserInterface::AutoMountDevices (Options);

        EXPECT_EQ ((std::vector<std::string> { "/dev/sdx2 slot 1", "/dev/sdy slot 2" }), MountedPaths (mounted));
        EXPECT_EQ ((std::vector<std::string> { "/dev/sdx slot 1", "/dev/sdx1 slot 1", "/dev/sdx2 slot 1", "/dev/sdy slot 2", "/dev/sdy shared slot 2" }),
            Scripted->Attempts);
        EXPECT_EQ ((std::vector<std::string> { Warning ("DEVICE_IN_USE_INFO") }), Interface.Shown);
    }

    // The first walk mounts /dev/sdx at slot 1; the other two disks are unscripted and fail. Its
    // output and log are then cleared, so only the second walk is checked.
    TEST_F (AutoMountDevicesTest, MountedVolumesAreSkippedAndProtectionIsReported)
    {
        Scripted->AddDisk ("/dev/sdx", {});
        Scripted->AddDisk ("/dev/sdy", {});
        Scripted->AddDisk ("/dev/sdz", {});
        Scripted->Outcomes["/dev/sdx"] = { Outcome::Mounted };
        Interface.UserInterface::AutoMountDevices (Options);
        Interface.Shown.clear();
        Scripted->Attempts.clear();

        Scripted->Outcomes["/dev/sdy"] = { Outcome::MountedProtected };
        Scripted->Outcomes["/dev/sdz"] = { Outcome::Mounted };
        // Zero leaves the slot to the walk. With /dev/sdx already holding slot 1, the picks are 2
        // and 3.
        Options.SlotNumber = 0;
        const VolumeInfoList mounted = Interface.UserInterface::AutoMountDevices (Options);

        EXPECT_EQ ((std::vector<std::string> { "/dev/sdy slot 2", "/dev/sdz slot 3" }), MountedPaths (mounted));
        // /dev/sdx is absent from the log: a device found in the mounted list is not tried again.
        EXPECT_EQ ((std::vector<std::string> { "/dev/sdy slot 2", "/dev/sdz slot 3" }), Scripted->Attempts);
        EXPECT_EQ ((std::vector<std::string> { Info ("HIDVOL_PROT_WARN_AFTER_MOUNT_PLURAL") }), Interface.Shown);
    }

    // No device has a script, so every attempt fails as a wrong password. The single warning then
    // depends on whether keyfiles were given.
    TEST_F (AutoMountDevicesTest, NothingOpensGivesTheWarningForWhatWasTyped)
    {
        Scripted->AddDisk ("/dev/sdx", { "/dev/sdx1" });

        EXPECT_TRUE (Interface.UserInterface::AutoMountDevices (Options).empty());
        EXPECT_EQ ((std::vector<std::string> { Warning ("PASSWORD_WRONG_AUTOMOUNT") }), Interface.Shown);

        Interface.Shown.clear();
        // The scripted core never reads keyfiles, so a path that need not exist is enough. Only a
        // non-empty keyfile list changes the warning.
        Options.Keyfiles.Reset (new KeyfileList);
        Options.Keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (L"/k"))));
        EXPECT_TRUE (Interface.UserInterface::AutoMountDevices (Options).empty());
        EXPECT_EQ ((std::vector<std::string> { Warning ("PASSWORD_OR_KEYFILE_WRONG_AUTOMOUNT") }), Interface.Shown);
    }

    // Without administrator rights no device can be mounted: the user must
    // hear that, not that the password was wrong.
    TEST_F (AutoMountDevicesTest, ElevationFailureEndsTheWalkAsItself)
    {
        Scripted->AddDisk ("/dev/sdx", {});
        Scripted->AddDisk ("/dev/sdy", {});
        Scripted->AddDisk ("/dev/sdz", {});
        // Trace: /dev/sdx fails as a wrong password at slot 1. /dev/sdy is in use, its shared
        // retry fails elevation, and the exception leaves the walk. /dev/sdz is never tried and
        // nothing is shown.
        Scripted->Outcomes["/dev/sdy"] = { Outcome::InUse, Outcome::NoElevation };
        Scripted->Outcomes["/dev/sdz"] = { Outcome::Mounted };

        EXPECT_THROW (Interface.UserInterface::AutoMountDevices (Options), ElevationFailed);
        EXPECT_EQ ((std::vector<std::string> { "/dev/sdx slot 1", "/dev/sdy slot 1", "/dev/sdy shared slot 1" }), Scripted->Attempts);
        EXPECT_TRUE (Interface.Shown.empty());
    }

    // However the mount of a volume's filesystem fails, the walk passes the
    // device over in silence and goes on to the next.
    TEST_F (AutoMountDevicesTest, AFilesystemThatDoesNotMountIsPassedOver)
    {
        // A std::map iterates in key order, so the disks are added from /dev/sda to /dev/sdd, and
        // /dev/sde follows them.
        const std::map<std::string, Outcome> failures {
            { "/dev/sda", Outcome::MountCommandFails },
            { "/dev/sdb", Outcome::HoldsNoFilesystem },
            { "/dev/sdc", Outcome::JournalNeedsReplay },
            { "/dev/sdd", Outcome::OwnerlessFilesystemRefused },
        };
        for (const auto& failure : failures)
        {
            Scripted->AddDisk (failure.first, {});
            Scripted->Outcomes[failure.first] = { failure.second };
        }
        Scripted->AddDisk ("/dev/sde", {});
        Scripted->Outcomes["/dev/sde"] = { Outcome::Mounted };

        const VolumeInfoList mounted = Interface.UserInterface::AutoMountDevices (Options);

        // No failure took a slot, so /dev/sde still mounts at slot 1.
        EXPECT_EQ ((std::vector<std::string> { "/dev/sde slot 1" }), MountedPaths (mounted));
        EXPECT_EQ ((std::vector<std::string> { "/dev/sda slot 1", "/dev/sdb slot 1", "/dev/sdc slot 1", "/dev/sdd slot 1", "/dev/sde slot 1" }),
            Scripted->Attempts);
        EXPECT_TRUE (Interface.Shown.empty());
    }
}
