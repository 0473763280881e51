#ifndef VARNHOLDE_VOLUME_VOLUMEINFO_H
#define VARNHOLDE_VOLUME_VOLUMEINFO_H

#include <list>
#include <string>

#include "platform/FilesystemPath.h"
#include "platform/PlatformBase.h"
#include "platform/Serializable.h"
#include "platform/SharedPtr.h"
#include "platform/Stream.h"
#include "volume/VolumePath.h"
#include "volume/VolumeProtection.h"
#include "volume/VolumeSlot.h"
#include "volume/VolumeType.h"

namespace Varnholde
{
    class Volume;
    class VolumeInfo;
    typedef std::list<SharedPtr<VolumeInfo> > VolumeInfoList;

    // What is known of a mounted volume outside its FUSE server: where it
    // comes from and is mounted, how it is encrypted and protected, and how
    // much has been read and written. The server serves it serialised as
    // its control file; the core and the service pipes pass it on.
    //
    // Serialised as "ProgramVersion" (always this program's), then the
    // fields under their own names in alphabetical order. Records of older
    // programs lack keys, which keep their values when read:
    // "MinRequiredProgramVersion" and "TopWriteOffset" up to 0x5FF,
    // "SystemEncryption" up to 0x61F.
    class VolumeInfo : public Serializable
    {
    public:
        VolumeInfo ();
        ~VolumeInfo () override { }

        // A key out of order, a value of another width, or a protection or
        // type no volume can have: ParameterIncorrect. The fields read up
        // to then keep their new values.
        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;
        // The fields a volume knows of itself; the others stay.
        void SetFromVolume (const Volume& volume);

        // Most recently mounted first when sorting with it.
        static bool IsMountedAfter (SharedPtr<VolumeInfo> first, SharedPtr<VolumeInfo> second);
        static Serializable* CreateInstance ();

        DirectoryPath AuxMountPoint;
        uint32 EncryptionAlgorithmBlockSize;
        uint32 EncryptionAlgorithmKeySize;
        uint32 EncryptionAlgorithmMinBlockSize;
        std::wstring EncryptionAlgorithmName;
        std::wstring EncryptionModeName;
        uint64 HeaderCreationTime;
        bool HiddenVolumeProtectionTriggered;
        DevicePath LoopDevice;
        uint32 MinRequiredProgramVersion;
        DirectoryPath MountPoint;
        VolumePath Path;
        uint32 Pkcs5IterationCount;
        std::wstring Pkcs5PrfName;
        // Of the program that wrote the record read; never written from.
        uint32 ProgramVersion;
        VolumeProtection::Enum Protection;
        // When the FUSE server started, in microseconds since 1970.
        uint64 SerialInstanceNumber;
        uint64 Size;
        VolumeSlotNumber SlotNumber;
        bool SystemEncryption;
        uint64 TopWriteOffset;
        uint64 TotalDataRead;
        uint64 TotalDataWritten;
        VolumeType::Enum Type;
        DevicePath VirtualDevice;
        uint64 VolumeCreationTime;
    };
}

#endif
