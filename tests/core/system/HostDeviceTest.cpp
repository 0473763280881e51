/*
 * Tests the serialized form of HostDevice, a record with a path, size, mount point, name,
 * removable flag, system number and nested partitions. Expected bytes are built field by field
 * with a Serializer, in the order WriteRecord uses, with each record followed by its partition
 * records. They are compared with what the object writes itself. Reading the bytes back through
 * Serializable::DeserializeNew must give the same tree, which Describe prints as indented text.
 * Other tests cover extreme values, reading into an existing record, and streams that must be
 * refused.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "core/system/HostDevice.h"
#include "platform/PlatformExceptions.h"
#include "platform/Serializer.h"
#include "tests/core/WireBytes.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        SharedPtr<HostDevice> NewDevice (const std::wstring& path, uint64 size, const std::wstring& mountPoint = L"")
        {
            SharedPtr<HostDevice> device (new HostDevice);
            device->Path = path;
            device->Size = size;
            device->MountPoint = mountPoint;
            return device;
        }

        // One record's own part of the wire, as the service writes it.
        void WriteRecord (Serializer& serializer, const std::wstring& mountPoint, const std::wstring& name, const std::wstring& path,
            bool removable, uint64 size, uint32 systemNumber, uint32 partitionCount)
        {
            serializer.Serialize ("SerializableName", "HostDevice");
            serializer.Serialize ("MountPoint", mountPoint);
            serializer.Serialize ("Name", name);
            serializer.Serialize ("Path", path);
            serializer.Serialize ("Removable", removable);
            serializer.Serialize ("Size", size);
            serializer.Serialize ("SystemNumber", systemNumber);
            serializer.Serialize ("Partitions", partitionCount);
        }

        SharedPtr<HostDevice> ReadHostDevice (const std::vector<byte>& wire)
        {
            // The bytes are wrapped as a memory stream, from which DeserializeNew builds a new
            // HostDevice.
            return Serializable::DeserializeNew<HostDevice> (MemoryStreamOver (wire));
        }

        // The tree as text, partitions indented under their disk.
        std::wstring Describe (const HostDevice& device, const std::wstring& indent = L"")
        {
            // An empty Name leaves two blanks in a row, as in "/dev/sdc 3 []  0".
            std::wstring text = indent + static_cast<std::wstring> (device.Path) + L" " + std::to_wstring (device.Size)
                + L" [" + static_cast<std::wstring> (device.MountPoint) + L"] " + device.Name + L" "
                + (device.Removable ? L"removable " : L"") + std::to_wstring (device.SystemNumber) + L"\n";
            for (const SharedPtr<HostDevice>& partition : device.Partitions)
                text += Describe (*partition, indent + L"  ");
            return text;
        }
    }

    TEST (HostDeviceTest, DiskWithPartitionsIsWrittenFieldByFieldAndReadBackAsTheSameTree)
    {
        SharedPtr<HostDevice> disk = NewDevice (L"/dev/sdb", 8004304896ull);
        disk->Partitions.push_back (NewDevice (L"/dev/sdb1", 1073741824ull, L"/media/usb \u00e9"));
        disk->Partitions.push_back (NewDevice (L"/dev/sdb2", 6929514496ull));

        SharedPtr<Stream> expected = NewMemoryStream();
        Serializer serializer (expected);
        // The disk record announces 2 partitions, and the two partition records follow it in
        // order, each announcing 0.
        WriteRecord (serializer, L"", L"", L"/dev/sdb", false, 8004304896ull, 0, 2);
        WriteRecord (serializer, L"/media/usb \u00e9", L"", L"/dev/sdb1", false, 1073741824ull, 0, 0);
        WriteRecord (serializer, L"", L"", L"/dev/sdb2", false, 6929514496ull, 0, 0);

        // The object's own serialization must match these bytes exactly.
        EXPECT_EQ (StreamBytes (expected), SerializedBytes (*disk));

        SharedPtr<HostDevice> received = ReadHostDevice (SerializedBytes (*disk));
        EXPECT_EQ (Describe (*disk), Describe (*received));
        // Writing the received tree again gives the same bytes.
        EXPECT_EQ (SerializedBytes (*disk), SerializedBytes (*received));
    }

    TEST (HostDeviceTest, EveryFieldAndDeepNestingSurvive)
    {
        // ~0ull is the largest uint64 and 0xFFFFFFFF the largest uint32, so any narrowing of Size
        // or SystemNumber would show.
        SharedPtr<HostDevice> disk = NewDevice (L"/dev/nvme0n1", ~0ull, L"/");
        disk->Name = L"Disk \u4e00";
        disk->Removable = true;
        disk->SystemNumber = 0xFFFFFFFF;
        SharedPtr<HostDevice> partition = NewDevice (L"/dev/nvme0n1p1", 512);
        SharedPtr<HostDevice> inner = NewDevice (L"/dev/nvme0n1p1x", 1);
        inner->Partitions.push_back (NewDevice (L"/dev/deepest", 2));
        partition->Partitions.push_back (inner);
        disk->Partitions.push_back (partition);
        // The tree reaches /dev/deepest, three levels below the disk, beside a second partition of
        // size zero.
        disk->Partitions.push_back (NewDevice (L"/dev/nvme0n1p2", 0));

        SharedPtr<HostDevice> received = ReadHostDevice (SerializedBytes (*disk));
        EXPECT_EQ (Describe (*disk), Describe (*received));

        // A record read over one that had partitions holds only those read.
        SharedPtr<Stream> leaf = NewMemoryStream();
        NewDevice (L"/dev/sdc", 3)->Serialize (leaf);
        // DeserializeHeader consumes the class name that Serialize wrote, so Deserialize then
        // reads the fields alone.
        Serializable::DeserializeHeader (leaf);
        received->Deserialize (leaf);
        // The path and size now come from /dev/sdc, and no partition of the earlier tree is left.
        EXPECT_EQ (L"/dev/sdc 3 []  0\n", Describe (*received));
    }

    TEST (HostDeviceTest, RecordOfAPathAloneHasZeroSizeAndNoMountPoint)
    {
        HostDevice device;
        device.Path = L"/dev/sda";

        SharedPtr<Stream> expected = NewMemoryStream();
        Serializer serializer (expected);
        // A HostDevice given only a path writes an empty mount point and name, false, size 0,
        // system number 0 and a count of 0.
        WriteRecord (serializer, L"", L"", L"/dev/sda", false, 0, 0, 0);
        EXPECT_EQ (StreamBytes (expected), SerializedBytes (device));
    }

    TEST (HostDeviceTest, MalformedStreamsAreRefused)
    {
        // Fields out of order.
        {
            SharedPtr<Stream> wire = NewMemoryStream();
            Serializer serializer (wire);
            serializer.Serialize ("SerializableName", "HostDevice");
            serializer.Serialize ("Name", L"");
            serializer.Serialize ("MountPoint", L"");
            // A Name field where MountPoint is due makes ValidateName throw ParameterIncorrect.
            EXPECT_THROW_AT (Serializable::DeserializeNew<HostDevice> (wire), ParameterIncorrect, "Varnholde::Serializer::ValidateName");
        }

        // A partition of another class.
        {
            SharedPtr<Stream> wire = NewMemoryStream();
            Serializer serializer (wire);
            WriteRecord (serializer, L"", L"", L"/dev/sdb", false, 1, 0, 1);
            // The record announces one partition, but what follows is a serialized
            // VolumeAlreadyMounted instead of a HostDevice.
            VolumeAlreadyMounted ("Varnholde::CoreUnix::MountVolume:399").Serialize (wire);
            try
            {
                Serializable::DeserializeNew<HostDevice> (wire);
                ADD_FAILURE() << "accepted";
            }
            catch (const std::runtime_error& e)
            {
                // The message of the error must carry DeserializeNew's source position.
                EXPECT_PRED_FORMAT2 (IsSourcePositionOf, e.what(), "Varnholde::Serializable::DeserializeNew");
            }
        }

        // Fewer partitions than the count announces.
        {
            SharedPtr<Stream> wire = NewMemoryStream();
            Serializer serializer (wire);
            // The count announces 0xFFFFFFFF partitions but only one record follows, so reading
            // runs out of data.
            WriteRecord (serializer, L"", L"", L"/dev/sdb", false, 1, 0, 0xFFFFFFFF);
            WriteRecord (serializer, L"", L"", L"/dev/sdb1", false, 1, 0, 0);
            EXPECT_THROW (Serializable::DeserializeNew<HostDevice> (wire), InsufficientData);
        }
    }
}
