#ifndef VARNHOLDE_CORE_FUSE_FUSECONTROLRECORD_H
#define VARNHOLDE_CORE_FUSE_FUSECONTROLRECORD_H

#include <string>

#include "platform/Buffer.h"
#include "platform/FilesystemPath.h"
#include "platform/SharedPtr.h"
#include "volume/VolumeInfo.h"

namespace Varnholde
{
    // What a volume's FUSE server and the core tell each other through the
    // auxiliary directory: "/volume" is the decrypted image; "/control"
    // reads as the volume's VolumeInfo, serialised with its header, and
    // takes one write of the device information, the named strings
    // "VirtualDevice" and "LoopDevice" without an object header.
    class FuseControlRecord
    {
    public:
        static std::string GetVolumeImagePath () { return "/volume"; }
        static std::string GetControlPath () { return "/control"; }

        // The VolumeInfo the server of that directory serves.
        static SharedPtr<VolumeInfo> Read (const DirectoryPath& auxMountPoint);
        // Sends the device information to the server of that directory, in
        // one write.
        static void WriteDeviceInfo (const DirectoryPath& auxMountPoint, const DevicePath& virtualDevice, const DevicePath& loopDevice);
        // The two devices of device information; InsufficientData when the
        // bytes end too soon, the serializer's errors when they are malformed.
        static void ReadDeviceInfo (const ConstBufferPtr& bytes, std::wstring& virtualDevice, std::wstring& loopDevice);

    private:
        FuseControlRecord () = delete;
    };
}

#endif
