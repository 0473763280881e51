/*
 * Carries the messages between the core and a volume's FUSE server through the control file in the
 * auxiliary directory. Read deserialises the VolumeInfo the server serves. WriteDeviceInfo
 * serialises the two device names into memory and sends them in a single write, and ReadDeviceInfo
 * parses such bytes in the order they were written.
 */
#include "core/fuse/FuseControlRecord.h"

#include "platform/File.h"
#include "platform/FileStream.h"
#include "platform/MemoryStream.h"
#include "platform/Serializer.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    SharedPtr<VolumeInfo> FuseControlRecord::Read (const DirectoryPath& auxMountPoint)
    {
        SharedPtr<File> controlFile (new File);
        controlFile->Open (std::string (auxMountPoint) + GetControlPath(), File::FileOpenMode::ExistingReadOnly);
        return Serializable::DeserializeNew<VolumeInfo> (SharedPtr<Stream> (new FileStream (controlFile)));
    }

    void FuseControlRecord::ReadDeviceInfo (const ConstBufferPtr& bytes, std::wstring& virtualDevice, std::wstring& loopDevice)
    {
        Serializer serializer (SharedPtr<Stream> (new MemoryStream (bytes)));
        // Names and order must match WriteDeviceInfo: "VirtualDevice" first, then "LoopDevice".
        virtualDevice = StringConverter::ToWide (serializer.DeserializeString ("VirtualDevice"));
        loopDevice = StringConverter::ToWide (serializer.DeserializeString ("LoopDevice"));
    }

    void FuseControlRecord::WriteDeviceInfo (const DirectoryPath& auxMountPoint, const DevicePath& virtualDevice, const DevicePath& loopDevice)
    {
        File controlFile;
        controlFile.Open (FilePath (std::wstring (auxMountPoint) + StringConverter::ToWide (GetControlPath())), File::FileOpenMode::ExistingWriteOnly);

        MemoryStream* memoryStream = new MemoryStream;
        // The extra parentheses keep this line from parsing as a function declaration; the shared
        // pointer owns the stream, which memoryStream still reaches while serializer lives.
        Serializer serializer ((SharedPtr<Stream> (memoryStream)));
        serializer.Serialize ("VirtualDevice", std::string (virtualDevice));
        serializer.Serialize ("LoopDevice", std::string (loopDevice));

        // All serialised bytes go out in one write, the form the control file takes.
        controlFile.Write (*memoryStream);
        controlFile.Close();
    }
}
