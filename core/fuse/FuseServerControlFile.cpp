#include "core/fuse/FuseServer.h"

#include <string>

#include "core/fuse/FuseControlRecord.h"
#include "platform/MemoryStream.h"
#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    SharedPtr<Buffer> FuseServer::GetControlFileContent ()
    {
        MemoryStream* memoryStream = new MemoryStream;
        SharedPtr<Stream> stream (memoryStream);
        {
            ScopeLock lock (OpenVolumeInfoMutex);
            if (!MountedVolume)
                throw NotInitialized (SRC_POS);

            OpenVolumeInfo.SetFromVolume (*MountedVolume);
            OpenVolumeInfo.SlotNumber = SlotNumber;
            OpenVolumeInfo.Serialize (stream);
        }

        const ConstBufferPtr bytes = *memoryStream;
        SharedPtr<Buffer> content (new Buffer (bytes.Size()));
        content->CopyFrom (bytes);
        return content;
    }

    bool FuseServer::ReceiveAuxDeviceInfo (const ConstBufferPtr& buffer)
    {
        // Checked and taken under one lock: of two writes at once, one wins.
        ScopeLock lock (OpenVolumeInfoMutex);
        if (!std::wstring (OpenVolumeInfo.VirtualDevice).empty())
            return false;

        std::wstring virtualDevice;
        std::wstring loopDevice;
        try
        {
            FuseControlRecord::ReadDeviceInfo (buffer, virtualDevice, loopDevice);
        }
        catch (const InsufficientData&)
        {
            // Cut short is as malformed as any other information.
            throw ParameterIncorrect (SRC_POS);
        }

        // Taken means a virtual device is known; without one, a later write
        // could still name any device.
        if (virtualDevice.empty())
            throw ParameterIncorrect (SRC_POS);

        OpenVolumeInfo.VirtualDevice = virtualDevice;
        OpenVolumeInfo.LoopDevice = loopDevice;
        return true;
    }
}
