// The core-service messages on the wire: every request and response class
// written and read back through the factory, the fields in their order, and
// what a reader makes of bytes it cannot trust.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/service/CoreService.h"
#include "core/service/CoreServiceRequest.h"
#include "core/service/CoreServiceResponse.h"
#include "platform/PlatformExceptions.h"
#include "platform/Serializer.h"
#include "tests/core/WireBytes.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        // Builds a volume record with every path field filled. The size is 5 << 20 = 5242880
        // bytes. Each call returns a fresh object, so compared messages share no instance.
        SharedPtr<VolumeInfo> SampleVolume ()
        {
            SharedPtr<VolumeInfo> volume (new VolumeInfo);
            volume->SlotNumber = 7;
            volume->Path = VolumePath (L"/srv/volume.img");
            volume->VirtualDevice = DevicePath (L"/dev/loop7");
            volume->LoopDevice = DevicePath (L"/dev/loop7");
            volume->MountPoint = DirectoryPath (L"/media/varnholde7");
            volume->Size = 5 << 20;
            return volume;
        }

        // Serializes the message to bytes and reads them back through the factory, naming the
        // expected class T. The callers then compare the fields.
        template <class T>
        SharedPtr<T> RoundTrip (const Serializable& message)
        {
            SharedPtr<Stream> stream = MemoryStreamOver (SerializedBytes (message));
            return Serializable::DeserializeNew<T> (stream);
        }

        // Sets all four base-request fields away from their defaults, so a round trip that dropped
        // any of them would show.
        void SetBaseFields (CoreServiceRequest& request)
        {
            request.AdminPassword = "admin secret";
            request.ApplicationExecutablePath = FilePath (L"/opt/vh/varnholde");
            request.ElevateUserPrivileges = true;
            request.FastElevation = true;
        }

        void ExpectBaseFields (const CoreServiceRequest& request)
        {
            EXPECT_EQ ("admin secret", request.AdminPassword);
            EXPECT_EQ (L"/opt/vh/varnholde", static_cast<std::wstring> (request.ApplicationExecutablePath));
            EXPECT_TRUE (request.ElevateUserPrivileges);
            EXPECT_TRUE (request.FastElevation);
        }

        // Compares the two volumes by their serialized bytes, so every serialized field counts
        // without being listed. The ASSERT stops the check on a null result.
        void ExpectSameVolume (const SharedPtr<VolumeInfo>& expected, const SharedPtr<VolumeInfo>& actual)
        {
            ASSERT_TRUE (actual);
            EXPECT_EQ (SerializedBytes (*expected), SerializedBytes (*actual));
        }

        // The bytes of the named values, in order, as the serializer writes them.
        std::vector<byte> NamedValues (const std::function<void (Serializer&)>& write)
        {
            // The write callback fills a fresh memory stream through a Serializer. The expected
            // side of each wire test is built from these bytes.
            SharedPtr<Stream> stream = NewMemoryStream();
            Serializer serializer (stream);
            write (serializer);
            return StreamBytes (stream);
        }

        // Writes the header and the base fields as a default request holds them: the class name,
        // an empty password and path, and both flags false. Every expected request layout below
        // starts with this prefix.
        void WriteBaseFields (Serializer& serializer, const std::string& className)
        {
            serializer.Serialize ("SerializableName", className);
            serializer.Serialize ("AdminPassword", std::string());
            serializer.Serialize ("ApplicationExecutablePath", std::wstring());
            serializer.Serialize ("ElevateUserPrivileges", false);
            serializer.Serialize ("FastElevation", false);
        }

        // Runs the check in a child that has given up root; true when it held.
        bool HoldsWithoutRoot (const std::function<bool ()>& check)
        {
            const pid_t pid = fork();
            if (pid == 0)
            {
                // setresuid drops the real, effective and saved ids together, so the child cannot
                // regain root. A failure to drop them exits 2, which the parent counts as not
                // held, the same as 1.
                if (setresuid (65534, 65534, 65534) != 0)
                    _exit (2);
                _exit (check() ? 0 : 1);
            }
            int status = 0;
            waitpid (pid, &status, 0);
            // A child ended by a signal also counts as not held.
            return WIFEXITED (status) && WEXITSTATUS (status) == 0;
        }
    }

    TEST (CoreServiceMessagesTest, EveryRequestReadsBackAsItsClassWithItsFields)
    {
        CheckFilesystemRequest check (SampleVolume(), true);
        SetBaseFields (check);
        SharedPtr<CheckFilesystemRequest> checkRead = RoundTrip<CheckFilesystemRequest> (check);
        ExpectBaseFields (*checkRead);
        ExpectSameVolume (check.MountedVolumeInfo, checkRead->MountedVolumeInfo);
        EXPECT_TRUE (checkRead->Repair);

        DismountFilesystemRequest dismountFilesystem (DirectoryPath (L"/media/varnholde3"), true);
        SetBaseFields (dismountFilesystem);
        SharedPtr<DismountFilesystemRequest> dismountFilesystemRead = RoundTrip<DismountFilesystemRequest> (dismountFilesystem);
        ExpectBaseFields (*dismountFilesystemRead);
        EXPECT_TRUE (dismountFilesystemRead->Force);
        EXPECT_EQ (L"/media/varnholde3", static_cast<std::wstring> (dismountFilesystemRead->MountPoint));

        // The arguments true and false must land in IgnoreOpenFiles and SyncVolumeInfo in that
        // order; this request keeps default base fields.
        DismountVolumeRequest dismountVolume (SampleVolume(), true, false);
        SharedPtr<DismountVolumeRequest> dismountVolumeRead = RoundTrip<DismountVolumeRequest> (dismountVolume);
        EXPECT_TRUE (dismountVolumeRead->IgnoreOpenFiles);
        EXPECT_FALSE (dismountVolumeRead->SyncVolumeInfo);
        ExpectSameVolume (dismountVolume.MountedVolumeInfo, dismountVolumeRead->MountedVolumeInfo);

        // An ExitRequest with untouched base fields reads back with the defaults.
        SharedPtr<ExitRequest> exitRead = RoundTrip<ExitRequest> (ExitRequest());
        EXPECT_EQ ("", exitRead->AdminPassword);
        EXPECT_FALSE (exitRead->ElevateUserPrivileges);

        EXPECT_EQ (L"/dev/sdz", static_cast<std::wstring> (RoundTrip<GetDeviceSectorSizeRequest> (GetDeviceSectorSizeRequest (DevicePath (L"/dev/sdz")))->Path));
        EXPECT_EQ (L"/dev/sdy", static_cast<std::wstring> (RoundTrip<GetDeviceSizeRequest> (GetDeviceSizeRequest (DevicePath (L"/dev/sdy")))->Path));
        // Both flag values are tried, so a field that always reads one way fails.
        EXPECT_TRUE (RoundTrip<GetHostDevicesRequest> (GetHostDevicesRequest (true))->PathListOnly);
        EXPECT_FALSE (RoundTrip<GetHostDevicesRequest> (GetHostDevicesRequest (false))->PathListOnly);

        MountOptions options;
        options.Path.Reset (new VolumePath (L"/srv/volume.img"));
        options.FilesystemType = L"ext4";
        options.SlotNumber = 9;
        // The read copy owns its options through DeserializedOptions, and Options points at that
        // same object.
        SharedPtr<MountVolumeRequest> mountRead = RoundTrip<MountVolumeRequest> (MountVolumeRequest (&options));
        ASSERT_TRUE (mountRead->Options);
        EXPECT_EQ (mountRead->DeserializedOptions.get(), mountRead->Options);
        EXPECT_EQ (SerializedBytes (options), SerializedBytes (*mountRead->Options));

        // The owner goes in as a UserId and comes back as its SystemId.
        SharedPtr<SetFileOwnerRequest> ownerRead = RoundTrip<SetFileOwnerRequest> (SetFileOwnerRequest (FilesystemPath (L"/dev/loop3"), UserId (1234)));
        EXPECT_EQ (1234u, ownerRead->Owner.SystemId);
        EXPECT_EQ (L"/dev/loop3", static_cast<std::wstring> (ownerRead->Path));

        CoreServiceRequest plain;
        SetBaseFields (plain);
        SharedPtr<CoreServiceRequest> plainRead = RoundTrip<CoreServiceRequest> (plain);
        const CoreServiceRequest& plainReadBack = *plainRead;
        // typeid on a reference to a polymorphic object gives its dynamic type, so a plain request
        // must not come back as any subclass.
        EXPECT_EQ (typeid (CoreServiceRequest), typeid (plainReadBack));
        ExpectBaseFields (plainReadBack);
    }

    TEST (CoreServiceMessagesTest, EveryResponseReadsBackAsItsClassWithItsFields)
    {
        // These responses carry no fields, so a non-null result is the whole check.
        EXPECT_TRUE (RoundTrip<CheckFilesystemResponse> (CheckFilesystemResponse()));
        EXPECT_TRUE (RoundTrip<DismountFilesystemResponse> (DismountFilesystemResponse()));
        EXPECT_TRUE (RoundTrip<SetFileOwnerResponse> (SetFileOwnerResponse()));
        EXPECT_TRUE (RoundTrip<ObtainAdminPrivilegesResponse> (ObtainAdminPrivilegesResponse()));

        const SharedPtr<VolumeInfo> volume = SampleVolume();
        ExpectSameVolume (volume, RoundTrip<DismountVolumeResponse> (DismountVolumeResponse (volume))->DismountedVolumeInfo);
        ExpectSameVolume (volume, RoundTrip<MountVolumeResponse> (MountVolumeResponse (volume))->MountedVolumeInfo);
        EXPECT_EQ (4096u, RoundTrip<GetDeviceSectorSizeResponse> (GetDeviceSectorSizeResponse (4096))->Size);
        // The value needs more than 32 bits, so a truncated size would fail.
        EXPECT_EQ (0x123456789AULL, RoundTrip<GetDeviceSizeResponse> (GetDeviceSizeResponse (0x123456789AULL))->Size);

        // Builds a two-level tree of a disk with one partition plus a second disk, so both the
        // order and the nesting must survive.
        SharedPtr<HostDevice> disk (new HostDevice);
        disk->Path = DevicePath (L"/dev/sdb");
        SharedPtr<HostDevice> partition (new HostDevice);
        partition->Path = DevicePath (L"/dev/sdb1");
        disk->Partitions.push_back (partition);
        SharedPtr<HostDevice> second (new HostDevice);
        second->Path = DevicePath (L"/dev/sdc");

        SharedPtr<GetHostDevicesResponse> devices = RoundTrip<GetHostDevicesResponse> (GetHostDevicesResponse (HostDeviceList { disk, second }));
        ASSERT_EQ (2u, devices->HostDevices.size());
        EXPECT_EQ (L"/dev/sdb", static_cast<std::wstring> (devices->HostDevices.front()->Path));
        ASSERT_EQ (1u, devices->HostDevices.front()->Partitions.size());
        EXPECT_EQ (L"/dev/sdb1", static_cast<std::wstring> (devices->HostDevices.front()->Partitions.front()->Path));
        EXPECT_EQ (L"/dev/sdc", static_cast<std::wstring> (devices->HostDevices.back()->Path));
    }

    TEST (CoreServiceMessagesTest, FieldsStandInTheirOrderUnderTheirNames)
    {
        // Both requests are exactly the header plus the base fields, with no fields of their own.
        EXPECT_EQ (NamedValues ([] (Serializer& s) { WriteBaseFields (s, "ExitRequest"); }), SerializedBytes (ExitRequest()));
        EXPECT_EQ (NamedValues ([] (Serializer& s) { WriteBaseFields (s, "ObtainAdminPrivilegesRequest"); }), SerializedBytes (ObtainAdminPrivilegesRequest()));

        // Each under its own class name, whatever it shares with others.
        const std::vector<std::pair<std::string, std::vector<byte> > > named {
            { "GetDeviceSectorSizeRequest", SerializedBytes (GetDeviceSectorSizeRequest (DevicePath (L"/dev/sdz"))) },
            { "GetDeviceSizeRequest", SerializedBytes (GetDeviceSizeRequest (DevicePath (L"/dev/sdz"))) },
        };
        // Both requests write the same fields and differ only in the class name at their head.
        for (const auto& request : named)
        {
            EXPECT_EQ (NamedValues ([&request] (Serializer& s) {
                    WriteBaseFields (s, request.first);
                    s.Serialize ("Path", std::wstring (L"/dev/sdz"));
                }), request.second) << request.first;
        }

        // An answer that only tells of success is its header alone.
        const std::vector<std::pair<std::string, std::vector<byte> > > headerOnly {
            { "CheckFilesystemResponse", SerializedBytes (CheckFilesystemResponse()) },
            { "DismountFilesystemResponse", SerializedBytes (DismountFilesystemResponse()) },
            { "SetFileOwnerResponse", SerializedBytes (SetFileOwnerResponse()) },
            { "ObtainAdminPrivilegesResponse", SerializedBytes (ObtainAdminPrivilegesResponse()) },
        };
        for (const auto& response : headerOnly)
            EXPECT_EQ (NamedValues ([&response] (Serializer& s) { s.Serialize ("SerializableName", response.first); }), response.second) << response.first;

        // Even an empty device list is written with a header of its own naming the list type and a
        // count of 0.
        EXPECT_EQ (NamedValues ([] (Serializer& s) {
                s.Serialize ("SerializableName", std::string ("GetHostDevicesResponse"));
                s.Serialize ("SerializableName", std::string ("list<HostDevice>"));
                s.Serialize ("ListSize", uint64 (0));
            }), SerializedBytes (GetHostDevicesResponse()));

        // The owner as a 64-bit number, the upper half zero.
        EXPECT_EQ (NamedValues ([] (Serializer& s) {
                WriteBaseFields (s, "SetFileOwnerRequest");
                // The largest 32-bit id, written before Path.
                s.Serialize ("Owner", uint64 (0xFFFFFFFF));
                s.Serialize ("Path", std::wstring (L"/dev/x"));
            }), SerializedBytes (SetFileOwnerRequest (FilesystemPath (L"/dev/x"), UserId (0xFFFFFFFF))));

        // The volume record directly after the base fields of a check, after the flags of a dismount.
        const SharedPtr<VolumeInfo> volume = SampleVolume();
        // The volume bytes are appended raw, because the nested record carries its own header.
        const std::vector<byte> volumeBytes = SerializedBytes (*volume);
        // A check is laid out as the base fields, then the volume, then Repair.
        std::vector<byte> check = NamedValues ([] (Serializer& s) { WriteBaseFields (s, "CheckFilesystemRequest"); });
        check.insert (check.end(), volumeBytes.begin(), volumeBytes.end());
        const std::vector<byte> repair = NamedValues ([] (Serializer& s) { s.Serialize ("Repair", true); });
        check.insert (check.end(), repair.begin(), repair.end());
        EXPECT_EQ (check, SerializedBytes (CheckFilesystemRequest (volume, true)));

        // The arguments false and true show which flag is which; the volume follows both flags.
        std::vector<byte> dismount = NamedValues ([] (Serializer& s) {
                WriteBaseFields (s, "DismountVolumeRequest");
                s.Serialize ("IgnoreOpenFiles", false);
                s.Serialize ("SyncVolumeInfo", true);
            });
        dismount.insert (dismount.end(), volumeBytes.begin(), volumeBytes.end());
        EXPECT_EQ (dismount, SerializedBytes (DismountVolumeRequest (volume, false, true)));
    }

    TEST (CoreServiceMessagesTest, ReadersTakeWhatTheWireHolds)
    {
        // The lower 32 bits of an owner beyond 32 bits.
        SharedPtr<CoreServiceRequest> owner = CoreService::ReadRequest (MemoryStreamOver (NamedValues ([] (Serializer& s) {
                WriteBaseFields (s, "SetFileOwnerRequest");
                s.Serialize ("Owner", (uint64 (1) << 32) + 5);
                s.Serialize ("Path", std::wstring (L"/dev/x"));
            })));
        // The owner (2^32) + 5 keeps only its lower 32 bits, which read as 5.
        EXPECT_EQ (5u, dynamic_cast<SetFileOwnerRequest&> (*owner).Owner.SystemId);

        // A bool byte other than 1 reads as false.
        std::vector<byte> flags = NamedValues ([] (Serializer& s) {
                WriteBaseFields (s, "GetHostDevicesRequest");
                s.Serialize ("PathListOnly", true);
            });
        // PathListOnly is written last, so the final byte of the stream is that bool, changed here
        // from 1 to 2.
        flags.back() = 2;
        EXPECT_FALSE (dynamic_cast<GetHostDevicesRequest&> (*CoreService::ReadRequest (MemoryStreamOver (flags))).PathListOnly);
    }

    TEST (CoreServiceMessagesTest, MalformedRequestsFailToRead)
    {
        // "MountPoint" before "Force".
        EXPECT_THROW_EXACTLY (CoreService::ReadRequest (MemoryStreamOver (NamedValues ([] (Serializer& s) {
                // Names are checked as they come, so swapped fields fail with ParameterIncorrect
                // instead of being read in place.
                WriteBaseFields (s, "DismountFilesystemRequest");
                s.Serialize ("MountPoint", std::wstring (L"/mnt"));
                s.Serialize ("Force", true);
            }))), ParameterIncorrect);

        // A volume record where the mount options belong.
        std::vector<byte> mount = NamedValues ([] (Serializer& s) { WriteBaseFields (s, "MountVolumeRequest"); });
        const std::vector<byte> volume = SerializedBytes (*SampleVolume());
        mount.insert (mount.end(), volume.begin(), volume.end());
        // The failure is caught through its std::runtime_error base and must come from
        // DeserializeNew, which finds a VolumeInfo where mount options were expected.
        try
        {
            CoreService::ReadRequest (MemoryStreamOver (mount));
            // This is reached only if the read succeeded.
            ADD_FAILURE() << "read";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_PRED_FORMAT2 (IsSourcePositionOf, error.what(), "Varnholde::Serializable::DeserializeNew");
        }

        // An object that is no request at all.
        EXPECT_THROW (CoreService::ReadRequest (MemoryStreamOver (volume)), std::runtime_error);

        // Cut short anywhere.
        const std::vector<byte> whole = SerializedBytes (SetFileOwnerRequest (FilesystemPath (L"/dev/loop1"), UserId (1)));
        // The cuts fall at 9 bytes, at half the length and one byte short of the end. Each must
        // fail with InsufficientData rather than yield a partial request.
        for (size_t size : { size_t (9), whole.size() / 2, whole.size() - 1 })
            EXPECT_THROW_EXACTLY (CoreService::ReadRequest (MemoryStreamOver (std::vector<byte> (whole.begin(), whole.begin() + size))), InsufficientData);
    }

    TEST (CoreServiceMessagesTest, RequestsBeyondTheSizeLimitAreRefused)
    {
        // A count far beyond the data holds no more than what came.
        std::vector<byte> claimed = NamedValues ([] (Serializer& s) {
                s.Serialize ("SerializableName", std::string ("GetDeviceSizeRequest"));
                s.Serialize ("AdminPassword", std::string ("x"));
            });
        claimed[claimed.size() - 8] = 0x01;     // the password's count now reads 2^40 + 2
        // The read stops with InsufficientData when the stream ends before the claimed count is
        // met.
        EXPECT_THROW_EXACTLY (CoreService::ReadRequest (MemoryStreamOver (claimed)), InsufficientData);

        // Data really sent beyond the limit.

        GetDeviceSizeRequest oversized (DevicePath (std::wstring (CoreService::MaxRequestSize / 4, L'a')));
        // A path of MaxRequestSize / 4 characters pushes the request past the limit and is refused
        // as ParameterTooLarge. Half that length reads normally, so the limit lies between the
        // two.
        EXPECT_THROW_EXACTLY (CoreService::ReadRequest (MemoryStreamOver (SerializedBytes (oversized))), ParameterTooLarge);

        GetDeviceSizeRequest large (DevicePath (std::wstring (CoreService::MaxRequestSize / 8, L'a')));
        EXPECT_NO_THROW (CoreService::ReadRequest (MemoryStreamOver (SerializedBytes (large))));
    }

    TEST (CoreServiceMessagesTest, OnlyPrivilegedRequestsOfAProcessWithoutRootRequireElevation)
    {
        // Each entry builds one request and compares its RequiresElevation with the given value.
        // The same check can then run here as root and again in a child without root.
        const std::vector<std::function<bool (bool)> > requests {
            [] (bool expected) { return CheckFilesystemRequest (SampleVolume(), false).RequiresElevation() == expected; },
            [] (bool expected) { return DismountFilesystemRequest (DirectoryPath (L"/m"), false).RequiresElevation() == expected; },
            [] (bool expected) { return DismountVolumeRequest (SampleVolume(), false, false).RequiresElevation() == expected; },
            [] (bool expected) { return GetDeviceSectorSizeRequest (DevicePath (L"/d")).RequiresElevation() == expected; },
            [] (bool expected) { return GetDeviceSizeRequest (DevicePath (L"/d")).RequiresElevation() == expected; },
            [] (bool expected) { return GetHostDevicesRequest (false).RequiresElevation() == expected; },
            [] (bool expected) { return MountVolumeRequest (nullptr).RequiresElevation() == expected; },
            [] (bool expected) { return ObtainAdminPrivilegesRequest().RequiresElevation() == expected; },
            [] (bool expected) { return SetFileOwnerRequest (FilesystemPath (L"/d"), UserId (1)).RequiresElevation() == expected; },
        };

        // The test must run as root, where no listed request requires elevation.
        ASSERT_EQ (0u, geteuid());
        for (size_t i = 0; i < requests.size(); ++i)
        {
            EXPECT_TRUE (requests[i] (false)) << i;
            // Without root, every listed request must require elevation.
            EXPECT_TRUE (HoldsWithoutRoot ([&] { return requests[i] (true); })) << i;
        }

        // The plain base request and ExitRequest do not require elevation even without root.
        EXPECT_TRUE (HoldsWithoutRoot ([] { return !CoreServiceRequest().RequiresElevation() && !ExitRequest().RequiresElevation(); }));
    }
}
