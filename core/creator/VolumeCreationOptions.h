#ifndef VARNHOLDE_CORE_CREATOR_VOLUMECREATIONOPTIONS_H
#define VARNHOLDE_CORE_CREATOR_VOLUMECREATIONOPTIONS_H

#include "core/CreatedFilesystemType.h"
#include "platform/PlatformBase.h"
#include "platform/SharedPtr.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/Keyfile.h"
#include "volume/Pkcs5Kdf.h"
#include "volume/VolumePassword.h"
#include "volume/VolumePath.h"
#include "volume/VolumeSlot.h"
#include "volume/VolumeType.h"

namespace Varnholde
{
    // What the user interface asks of VolumeCreator::CreateVolume.
    struct VolumeCreationOptions
    {
        VolumeCreationOptions ()
            : Type (VolumeType::Unknown), Size (0), Quick (false), Filesystem (CreatedFilesystemType::Unknown),
            FilesystemClusterSize (0), SectorSize (0), ReplaceExistingFile (false), SlotNumber (0) { }

        VolumePath Path;
        VolumeType::Enum Type;                      // normal or hidden
        uint64 Size;                                // bytes; a multiple of the sector size
        SharedPtr<VolumePassword> Password;
        SharedPtr<KeyfileList> Keyfiles;            // null: none
        SharedPtr<Pkcs5Kdf> VolumeHeaderKdf;
        // Fresh and without a key: the creator keys it for the data area.
        SharedPtr<::Varnholde::EncryptionAlgorithm> EncryptionAlgorithm;
        // Leave the data area unwritten apart from filesystem metadata.
        bool Quick;
        CreatedFilesystemType::Enum Filesystem;
        uint32 FilesystemClusterSize;               // FAT cluster bytes; 0 selects the default
        uint32 SectorSize;                          // set by CreateVolume
        // A normal volume in a file: false makes a new file and never
        // touches an existing one; true writes over the existing file, which
        // the user agreed to lose.
        bool ReplaceExistingFile;
        // The slot of the mount that makes an ext filesystem on the new
        // volume; 0: the first free one.
        VolumeSlotNumber SlotNumber;
    };
}

#endif
