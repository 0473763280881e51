/*
 * Tests CoreLinux mounting a volume through the kernel device mapper, driven by the NativeMount
 * fixture, whose recorded programs and core hooks write one shared journal. A mount proceeds in a
 * set order: load the cipher module, load the device-mapper module, attach the image, create one
 * dmsetup mapping per cipher with the table on standard input, mount, and release the loop device.
 * The tests compare that journal with the recorded dmsetup arguments and inputs. They check that
 * key digits never reach arguments, the journal or error text, and that each failure takes down
 * what was made, newest first. NotApplicable marks mounts that are declined before anything is
 * made.
 */
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/MemoryStream.h"
#include "platform/PlatformExceptions.h"
#include "platform/Serializer.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "tests/core/NativeVolumeFixture.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/SeededRandom.h"
#include "tests/volume/VolumeOpening.h"

namespace Varnholde
{
    namespace
    {
        // The journal from the first run of the module loader for the device mapper on.
        std::vector<std::string> AfterModuleLoading (const std::vector<std::string>& journal)
        {
            std::vector<std::string> rest;
            bool loaded = false;
            for (const std::string& line : journal)
            {
                if (loaded)
                    rest.push_back (line);
                // The flag is updated after the push, so the first "modprobe dm_mod" line itself
                // is dropped and every later line is kept. For example, {modprobe
                // crypto-kuznyechik, modprobe dm_mod, attach x} gives {attach x}, and a journal
                // without that line gives an empty list.
                loaded = loaded || line == "modprobe dm_mod";
            }
            return rest;
        }
    }

    // Where the kernel cannot decrypt the volume, nothing is made and the
    // caller serves the image through a loop device instead.
    TEST (CoreLinuxNativeVolumeTest, NotApplicableBeforeAnythingIsMade)
    {
        // Each case pairs a change to the fixture with the journal expected when NotApplicable is
        // thrown. An empty journal means the mount was declined before any module was loaded.
        struct Case
        {
            const char* Situation;
            std::function<void (NativeMount&)> Arrange;
            std::vector<std::string> Journal;
            bool GostVolume;
        };
        // In the cipher case the kernel list holds aes, xts(aes) and kuznyechik-generic but no
        // plain kuznyechik entry. The mount is expected to be declined after one attempt to load
        // crypto-kuznyechik, and an unreadable list gives the same journal.
        const Case cases[] = {
            { "kernel cryptography not allowed", [] (NativeMount& mount) { mount.Options.NoKernelCrypto = true; }, {}, false },
            { "default mount options", [] (NativeMount& mount) { mount.Options = MountOptions(); }, {}, false },
            { "hidden-volume protection", [] (NativeMount& mount) { mount.Options.Protection = VolumeProtection::HiddenVolumeReadOnly; }, {}, false },
            { "GOST 28147-89 has no kernel form", [] (NativeMount&) { }, {}, true },
            { "kernel lacks the cipher", [] (NativeMount& mount) { mount.StandIns.SetKernelCrypto ({ "aes", "xts(aes)", "kuznyechik-generic" }); },
                { "modprobe crypto-kuznyechik" }, false },
            { "crypto list unreadable", [] (NativeMount& mount) { std::filesystem::remove (mount.StandIns.CryptoListPath); },
                { "modprobe crypto-kuznyechik" }, false },
        };

        for (const Case& c : cases)
        {
            SCOPED_TRACE (c.Situation);
            // Only the GOST case uses GOST; every other case uses GRASSHOPPER, whose module the
            // journals show as crypto-kuznyechik.
            const SharedPtr<EncryptionAlgorithm> algorithm (c.GostVolume ? SharedPtr<EncryptionAlgorithm> (new GOST()) : SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()));
            // The first list scripts dmsetup statuses and the second the module loader's, as the
            // other tests use them. Both succeed here, so only the arranged change can decline the
            // mount.
            NativeMount mount ({ 0 }, { 0 }, *algorithm);
            mount.MapTopToVolume();
            c.Arrange (mount);

            // The refusal carries an empty subject and gives MountVolumeNative as its position.
            EXPECT_THROW_EXACTLY (mount.Mount(), NotApplicable,
                EXPECT_PRED_FORMAT2 (IsSourcePositionOf, caughtException.what(), "Varnholde::CoreLinux::MountVolumeNative");
                EXPECT_TRUE (caughtException.GetSubject().empty()));
            EXPECT_EQ (c.Journal, mount.StandIns.GetJournal());
            // A declined mount leaves no device-mapper node behind.
            EXPECT_TRUE (mount.StandIns.GetNodes().empty());
        }
    }

    TEST (CoreLinuxNativeVolumeTest, MapsTheVolumeWithTheKeyOnStandardInputOnly)
    {
        NativeMount mount;
        mount.MapTopToVolume();

        mount.Mount();

        const std::string top = mount.Node ("varnholde3");
        // The journal pins the order: both modules load before the attach, the mapping exists
        // before the mount, and the loop device is released only after the mount.
        EXPECT_EQ ((std::vector<std::string> {
                       "modprobe crypto-kuznyechik",
                       "modprobe dm_mod",
                       "attach " + mount.Stored.Path,
                       "dmsetup create varnholde3",
                       "mount " + top + " " + mount.MountPoint + " ext4 rw noatime",
                       "release " + mount.Core.LoopDevicePath }),
            mount.StandIns.GetJournal());

        EXPECT_EQ ((RecordingProgram::CallList { { "create", "varnholde3" } }), mount.StandIns.Dmsetup.GetCalls());
        // dmsetup gets only "create varnholde3" as arguments. The crypt table, built from the key
        // digits, the loop device and DataStartSector, arrives as its standard input.
        EXPECT_EQ ((std::vector<std::string> { CryptTable (mount.KeyDigits(), mount.Core.LoopDevicePath, DataStartSector) }),
            mount.StandIns.Dmsetup.GetInputs());
        // Two 16-digit slices of the key, at 0 and at 64, must not appear in any argument list or
        // journal line.
        EXPECT_FALSE (mount.StandIns.IsInArgumentsOrJournal (mount.KeyDigits().substr (0, 16)));
        EXPECT_FALSE (mount.StandIns.IsInArgumentsOrJournal (mount.KeyDigits().substr (64, 16)));

        // The mapped node is reported first, then the loop device.
        EXPECT_EQ ((std::vector<std::string> { top, mount.Core.LoopDevicePath }), mount.GetReportedDevices());
        EXPECT_EQ (std::vector<std::string> { "varnholde3" }, mount.StandIns.GetNodes());
    }

    TEST (CoreLinuxNativeVolumeTest, ReadOnlyVolumeIsAttachedMappedAndMountedReadOnly)
    {
        NativeMount mount;
        mount.MapTopToVolume();
        mount.Options.Protection = VolumeProtection::ReadOnly;

        mount.Mount();

        // Read-only protection reaches all three layers: the attach, dmsetup through --readonly,
        // and the mount through ro.
        EXPECT_EQ ((std::vector<std::string> {
                       "attach " + mount.Stored.Path + " read-only",
                       "dmsetup --readonly create varnholde3",
                       "mount " + mount.Node ("varnholde3") + " " + mount.MountPoint + " ext4 ro noatime",
                       "release " + mount.Core.LoopDevicePath }),
            AfterModuleLoading (mount.StandIns.GetJournal()));
    }

    TEST (CoreLinuxNativeVolumeTest, WithoutFilesystemOrMountPointNothingIsMounted)
    {
        // A set NoFilesystem flag, a null mount point and an empty mount point path each drop only
        // the mount step. Attach, mapping, release and the reported devices stay as in a normal
        // mount.
        const std::function<void (MountOptions&)> arrangements[] = {
            [] (MountOptions& options) { options.NoFilesystem = true; },
            [] (MountOptions& options) { options.MountPoint.Reset(); },
            [] (MountOptions& options) { options.MountPoint.Reset (new DirectoryPath (L"")); },
        };

        for (const auto& arrange : arrangements)
        {
            NativeMount mount;
            mount.MapTopToVolume();
            arrange (mount.Options);

            mount.Mount();

            EXPECT_EQ ((std::vector<std::string> { "attach " + mount.Stored.Path, "dmsetup create varnholde3", "release " + mount.Core.LoopDevicePath }),
                AfterModuleLoading (mount.StandIns.GetJournal()));
            EXPECT_EQ ((std::vector<std::string> { mount.Node ("varnholde3"), mount.Core.LoopDevicePath }), mount.GetReportedDevices());
        }
    }

    // Failures to load a module are no reason to stop: the device mapper may be built in.
    TEST (CoreLinuxNativeVolumeTest, DeviceMapperModuleIsTriedUnderEachNameUntilOneLoads)
    {
        struct Case
        {
            std::vector<int> Statuses;
            RecordingProgram::CallList Calls;
        };
        // Case one: crypto-kuznyechik loads (0), dm_mod fails (1) and dm-mod loads (0), so dm is
        // never tried. Case two: status 1 answers every run, all four names are tried, and the
        // mapping is still created.
        const Case cases[] = {
            { { 0, 1, 0 }, { { "crypto-kuznyechik" }, { "dm_mod" }, { "dm-mod" } } },
            { { 1 }, { { "crypto-kuznyechik" }, { "dm_mod" }, { "dm-mod" }, { "dm" } } },
        };

        for (const Case& c : cases)
        {
            NativeMount mount ({ 0 }, c.Statuses);
            // The list holds kuznyechik, so the cipher counts as present, yet crypto-kuznyechik is
            // still loaded first in both cases.
            mount.StandIns.SetKernelCrypto ({ "kuznyechik" });
            mount.MapTopToVolume();

            mount.Mount();

            EXPECT_EQ (c.Calls, mount.StandIns.Modprobe.GetCalls());
            EXPECT_EQ ((RecordingProgram::CallList { { "create", "varnholde3" } }), mount.StandIns.Dmsetup.GetCalls());
        }
    }

    // The bottom mapping decrypts first, with the last cipher; each takes
    // its own cipher's key and its own part of the XTS key.
    TEST (CoreLinuxNativeVolumeTest, CascadeStacksOneMappingPerCipher)
    {
        NativeMount mount;
        // 128 random bytes become the cascade key, and the expected tables below are built from
        // 32-byte slices of it.
        const Bytes key = mount.Random.Bytes (128);
        ReKeyedVolume* reKeyed = new ReKeyedVolume;
        SharedPtr<Volume> volume (reKeyed);
        reKeyed->Open (mount.Stored.GetVolumePath(), false, PasswordOf (Password), SharedPtr<KeyfileList>());
        // The volume is opened with the password and then switched to DoubleGrasshopper under the
        // known key, so both crypt tables can be predicted.
        reKeyed->UseAlgorithm (SharedPtr<EncryptionAlgorithm> (new DoubleGrasshopper()), key);

        Bytes lastSector (512);
        // The last 512-byte sector of the data area, as decrypted by the volume itself, is handed
        // to the varnholde3 target with the offset data size minus 512. The self-test case in the
        // failure test hands it empty bytes instead and fails.
        volume->ReadSectors (BufferPtr (lastSector.data(), lastSector.size()), mount.Stored.GetDataSize() - 512);
        mount.StandIns.MakeImageTarget ("varnholde3", mount.Stored.GetDataSize(), mount.Stored.GetDataSize() - 512, lastSector);
        mount.StandIns.MakeImageTarget ("varnholde3_0", 0, 0, Bytes());
        mount.Options.NoFilesystem = true;

        mount.Mount (volume);

        // digits(p, s) is the hex of key bytes p to p+31 followed by s to s+31. For example,
        // digits(32, 96) covers bytes 32 to 63 and 96 to 127, 128 hex digits in all.
        const auto digits = [&key] (size_t primary, size_t secondary) {
            return ToHex (Bytes (key.begin() + primary, key.begin() + primary + 32)) + ToHex (Bytes (key.begin() + secondary, key.begin() + secondary + 32));
        };
        // varnholde3_0 is created first, on the loop device at DataStartSector with digits(32,
        // 96). varnholde3 is then laid on varnholde3_0's node at offset 0 with digits(0, 64).
        EXPECT_EQ ((RecordingProgram::CallList { { "create", "varnholde3_0" }, { "create", "varnholde3" } }), mount.StandIns.Dmsetup.GetCalls());
        EXPECT_EQ ((std::vector<std::string> {
                       CryptTable (digits (32, 96), mount.Core.LoopDevicePath, DataStartSector),
                       CryptTable (digits (0, 64), mount.Node ("varnholde3_0"), "0") }),
            mount.StandIns.Dmsetup.GetInputs());
        // Only the top node and the loop device are reported; varnholde3_0 is not.
        EXPECT_EQ ((std::vector<std::string> { mount.Node ("varnholde3"), mount.Core.LoopDevicePath }), mount.GetReportedDevices());
    }

    // Whatever fails, what was made is taken down, newest first, and the key
    // reaches neither an argument list nor the error.
    TEST (CoreLinuxNativeVolumeTest, FailureAtEachStepUndoesWhatWasDone)
    {
        // Thrown is compared by exact dynamic type name, so a subclass of the expected exception
        // does not match. Journal holds the steps after module loading, with the undo steps last.
        struct Case
        {
            const char* Step;
            std::vector<int> DmsetupStatuses;
            std::function<void (NativeMount&)> Arrange;
            const std::type_info& Thrown;
            std::vector<std::string> Journal;   // after the module loading; <node>, <volume> and <mnt> stand for the paths
        };
        // Each case fails one step later than the one before: the attach, dmsetup create (status
        // 1), the node's appearance, the self test, the filesystem mount, and the device report. A
        // failed attach leaves nothing to release, and a failed create leaves nothing to remove.
        const Case cases[] = {
            { "attach", { 0 }, [] (NativeMount& mount) { mount.Core.FailingAttach = true; }, typeid (LoopDeviceSetupFailed),
                { "attach <volume>" } },
            { "create", { 1 }, [] (NativeMount&) { }, typeid (ExecutedProcessFailed),
                { "attach <volume>", "dmsetup create varnholde3", "release <loop>" } },
            // The mapping whose node never appears is removed all the same.
            { "node", { 0 }, [] (NativeMount& mount) { std::filesystem::remove (mount.StandIns.GetTargetPath ("varnholde3")); }, typeid (SystemException),
                { "attach <volume>", "dmsetup create varnholde3", "dmsetup remove varnholde3", "release <loop>" } },
            { "self test", { 0 }, [] (NativeMount& mount) { mount.StandIns.MakeImageTarget ("varnholde3", mount.Stored.GetDataSize(), 0, Bytes()); },
                typeid (KernelCryptoServiceTestFailed),
                { "attach <volume>", "dmsetup create varnholde3", "dmsetup remove varnholde3", "release <loop>" } },
            { "filesystem", { 0 }, [] (NativeMount& mount) { mount.Core.FailingMount = true; }, typeid (SystemException),
                { "attach <volume>", "dmsetup create varnholde3", "mount <node> <mnt> ext4 rw noatime", "dmsetup remove varnholde3", "release <loop>" } },
            { "device report", { 0 }, [] (NativeMount& mount) { std::filesystem::remove (mount.AuxMountPoint + "/control"); }, typeid (SystemException),
                { "attach <volume>", "dmsetup create varnholde3", "mount <node> <mnt> ext4 rw noatime", "umount <mnt> force", "dmsetup remove varnholde3",
                    "release <loop>" } },
        };

        for (const Case& c : cases)
        {
            SCOPED_TRACE (c.Step);
            NativeMount mount (c.DmsetupStatuses);
            mount.MapTopToVolume();
            c.Arrange (mount);

            // Catching the Exception base lets every case be checked the same way; reaching
            // ADD_FAILURE means Mount returned normally.
            try
            {
                mount.Mount();
                ADD_FAILURE() << "nothing thrown";
            }
            catch (const Exception& failure)
            {
                EXPECT_EQ (std::string (c.Thrown.name()), std::string (typeid (failure).name()));
                // The first 16 key digits must appear neither in what() nor in the subject.
                EXPECT_EQ (std::string::npos, std::string (failure.what()).find (mount.KeyDigits().substr (0, 16)));
                EXPECT_EQ (std::wstring::npos, failure.GetSubject().find (StringConverter::ToWide (mount.KeyDigits().substr (0, 16))));
                if (typeid (failure) == typeid (KernelCryptoServiceTestFailed))
                {
                    EXPECT_PRED_FORMAT2 (IsSourcePositionOf, failure.what(), "Varnholde::CoreLinux::MountVolumeNative");
                }

                // Only the create case throws ExecutedProcessFailed. Its command and captured
                // error output are checked, and that output is scanned for every full 16-digit
                // slice of the key, at 0, 16, 32 and so on.
                if (const ExecutedProcessFailed* processFailure = dynamic_cast<const ExecutedProcessFailed*> (&failure))
                {
                    EXPECT_EQ ("dmsetup", processFailure->GetCommand());
                    EXPECT_NE (std::string::npos, processFailure->GetErrorOutput().find ("reload ioctl on varnholde3 failed"));
                    for (size_t at = 0; at + 16 <= mount.KeyDigits().size(); at += 16)
                        EXPECT_EQ (std::string::npos, processFailure->GetErrorOutput().find (mount.KeyDigits().substr (at, 16)));
                }
            }

            // Each placeholder is replaced at its first occurrence in a line. For example, "mount
            // <node> <mnt> ext4 rw noatime" becomes the varnholde3 node path followed by the mount
            // point.
            const std::vector<std::pair<std::string, std::string> > placeholders = {
                { "<volume>", mount.Stored.Path }, { "<loop>", mount.Core.LoopDevicePath }, { "<node>", mount.Node ("varnholde3") }, { "<mnt>", mount.MountPoint } };
            std::vector<std::string> expected;
            for (std::string line : c.Journal)
            {
                for (const auto& [name, path] : placeholders)
                {
                    const size_t at = line.find (name);
                    if (at != std::string::npos)
                        line.replace (at, name.size(), path);
                }
                expected.push_back (line);
            }
            EXPECT_EQ (expected, AfterModuleLoading (mount.StandIns.GetJournal()));
            // After any failure no node is left, and no key slice has reached an argument or the
            // journal.
            EXPECT_TRUE (mount.StandIns.GetNodes().empty());
            EXPECT_FALSE (mount.StandIns.IsInArgumentsOrJournal (mount.KeyDigits().substr (0, 16)));
        }
    }

    // A mapping below the one that failed goes too, though the top name has no node.
    TEST (CoreLinuxNativeVolumeTest, CascadeThatFailsHalfWayRemovesTheMappingsMade)
    {
        // dmsetup statuses 0, 1, 0: varnholde3_0 is created, the varnholde3 create fails, and
        // removing varnholde3_0 succeeds.
        NativeMount mount ({ 0, 1, 0 });
        ReKeyedVolume* reKeyed = new ReKeyedVolume;
        SharedPtr<Volume> volume (reKeyed);
        reKeyed->Open (mount.Stored.GetVolumePath(), false, PasswordOf (Password), SharedPtr<KeyfileList>());
        reKeyed->UseAlgorithm (SharedPtr<EncryptionAlgorithm> (new DoubleGrasshopper()), mount.Random.Bytes (128));
        mount.StandIns.MakeImageTarget ("varnholde3_0", 0, 0, Bytes());

        EXPECT_THROW (mount.Mount (volume), ExecutedProcessFailed);

        // The failed top create is not followed by a remove of varnholde3; only varnholde3_0 is
        // removed before the loop device is released.
        EXPECT_EQ ((std::vector<std::string> {
                       "attach " + mount.Stored.Path,
                       "dmsetup create varnholde3_0",
                       "dmsetup create varnholde3",
                       "dmsetup remove varnholde3_0",
                       "release " + mount.Core.LoopDevicePath }),
            AfterModuleLoading (mount.StandIns.GetJournal()));
        EXPECT_TRUE (mount.StandIns.GetNodes().empty());
    }

    TEST (CoreLinuxNativeVolumeTest, DismountLeavesWhatIsNoMappingOfItsOwn)
    {
        NativeVolumeStandIns standIns;
        NativeVolumeCore core (standIns);

        // A loop device, an empty path and a /dev/mapper path each throw NotApplicable. The
        // /dev/mapper name is not the path this core's GetNodePath gives, so it does not count as
        // one of its own.
        for (const std::string& device : { std::string ("/dev/loop0"), std::string(), std::string ("/dev/mapper/varnholde3") })
        {
            SharedPtr<VolumeInfo> mountedVolume (new VolumeInfo);
            mountedVolume->VirtualDevice = DevicePath (device);
            EXPECT_THROW_AT (core.DismountNativeVolume (mountedVolume), NotApplicable, "Varnholde::CoreLinux::DismountNativeVolume");
        }

        // One of its own names without a node: nothing left to remove.
        SharedPtr<VolumeInfo> mountedVolume (new VolumeInfo);
        // The path GetNodePath gives for varnholde3, with no node made for it, is dismounted
        // without error and adds nothing to the journal.
        mountedVolume->VirtualDevice = DevicePath (core.GetNodePath ("varnholde3"));
        core.DismountNativeVolume (mountedVolume);

        EXPECT_TRUE (standIns.GetJournal().empty());
    }
}
