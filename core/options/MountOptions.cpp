/*
 * Sets the defaults of a mount request and copies, writes and reads it field by field through the
 * MountOptionsField table, so that every field is handled in one place and always in the same
 * order.
 */
#include "core/options/MountOptions.h"

#include "core/options/MountOptionsField.h"
#include "platform/Serializer.h"
#include "platform/SerializerFactory.h"

namespace Varnholde
{
    // NoHardwareCrypto, NoKernelCrypto and PreserveTimestamps start true; every other switch
    // starts false, and the slot starts at 0.
    MountOptions::MountOptions ()
        : CachePassword (false),
          NoFilesystem (false),
          NoHardwareCrypto (true),
          NoKernelCrypto (true),
          PartitionInSystemEncryptionScope (false),
          PreserveTimestamps (true),
          Protection (VolumeProtection::None),
          Removable (false),
          SharedAccessAllowed (false),
          SlotNumber (0),
          UseBackupHeaders (false)
    {
    }

    void MountOptions::CopyFrom (const MountOptions& other)
    {
        // A member without a table entry keeps the value it had, which for a copy construction is
        // its default.
        for (const MountOptionsField& field : MountOptionsField::GetTable())
            field.Copy (*this, other);
    }

    Serializable* MountOptions::CreateInstance ()
    {
        return new MountOptions();
    }

    void MountOptions::Deserialize (SharedPtr<Stream> stream)
    {
        Serializer serializer (stream);
        // The header is not read here. Fields come in table order, the order that Serialize writes
        // them in.
        for (const MountOptionsField& field : MountOptionsField::GetTable())
            field.Deserialize (field, *this, stream, serializer);
    }

    void MountOptions::Serialize (SharedPtr<Stream> stream) const
    {
        // The header goes first, before the fields that Deserialize reads.
        Serializable::Serialize (stream);
        Serializer serializer (stream);
        for (const MountOptionsField& field : MountOptionsField::GetTable())
            field.Serialize (field, *this, stream, serializer);
    }

    static const SerializerFactory::Registration MountOptionsRegistration {
        VARNHOLDE_SERIALIZABLE_ENTRY (MountOptions)
    };
}
