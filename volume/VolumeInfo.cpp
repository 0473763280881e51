/*
 * Holds a mounted volume's details as a serialisable record. SetFromVolume fills it from a Volume,
 * Serialize writes every field under its name, and Deserialize reads them back in the same order.
 * The registration at the end lets a received record be rebuilt through CreateInstance and then
 * filled by Deserialize. Deserialize reads the sender's ProgramVersion first and uses it to decide
 * whether later keys are present, while Serialize always writes every key with this program's
 * version.
 */
#include "volume/VolumeInfo.h"

#include "platform/PlatformExceptions.h"
#include "platform/Serializer.h"
#include "platform/SerializerFactory.h"
#include "volume/Version.h"
#include "volume/Volume.h"

namespace Varnholde
{
    namespace
    {
        // The first program versions whose records carry the later keys.
        const uint32 MinRequiredProgramVersionSince = 0x600;
        // When the sender's version is below this, no TopWriteOffset is read and the field keeps
        // its prior value, 0 after the constructor.
        const uint32 TopWriteOffsetSince = 0x600;
        // When the sender's version is below this, no SystemEncryption is read and the field keeps
        // its prior value, false after the constructor.
        const uint32 SystemEncryptionSince = 0x620;
    }

    // Every field starts at zero, false, None or Unknown until SetFromVolume or Deserialize sets
    // it.
    VolumeInfo::VolumeInfo ()
        : EncryptionAlgorithmBlockSize (0), EncryptionAlgorithmKeySize (0), EncryptionAlgorithmMinBlockSize (0), HeaderCreationTime (0),
        HiddenVolumeProtectionTriggered (false), MinRequiredProgramVersion (0), Pkcs5IterationCount (0), ProgramVersion (0),
        Protection (VolumeProtection::None), SerialInstanceNumber (0), Size (0), SlotNumber (0), SystemEncryption (false), TopWriteOffset (0),
        TotalDataRead (0), TotalDataWritten (0), Type (VolumeType::Unknown), VolumeCreationTime (0)
    {
    }

    Serializable* VolumeInfo::CreateInstance ()
    {
        // Returns a raw pointer from new, which the caller owns.
        return new VolumeInfo();
    }

    void VolumeInfo::Deserialize (SharedPtr<Stream> stream)
    {
        Serializer serializer (stream);

        // Read first because the optional keys below depend on the sender's version. The base part
        // that Serialize writes first is not read here.
        serializer.Deserialize ("ProgramVersion", ProgramVersion);
        AuxMountPoint = serializer.DeserializeWString ("AuxMountPoint");
        serializer.Deserialize ("EncryptionAlgorithmBlockSize", EncryptionAlgorithmBlockSize);
        serializer.Deserialize ("EncryptionAlgorithmKeySize", EncryptionAlgorithmKeySize);
        serializer.Deserialize ("EncryptionAlgorithmMinBlockSize", EncryptionAlgorithmMinBlockSize);
        serializer.Deserialize ("EncryptionAlgorithmName", EncryptionAlgorithmName);
        serializer.Deserialize ("EncryptionModeName", EncryptionModeName);
        serializer.Deserialize ("HeaderCreationTime", HeaderCreationTime);
        serializer.Deserialize ("HiddenVolumeProtectionTriggered", HiddenVolumeProtectionTriggered);
        LoopDevice = serializer.DeserializeWString ("LoopDevice");

        // Read only when the sender's version shows the key was written; otherwise the field keeps
        // its value.
        if (ProgramVersion >= MinRequiredProgramVersionSince)
            serializer.Deserialize ("MinRequiredProgramVersion", MinRequiredProgramVersion);

        MountPoint = serializer.DeserializeWString ("MountPoint");
        Path = VolumePath (serializer.DeserializeWString ("Path"));
        serializer.Deserialize ("Pkcs5IterationCount", Pkcs5IterationCount);
        serializer.Deserialize ("Pkcs5PrfName", Pkcs5PrfName);

        // An enumeration takes only the values it names.
        const uint32 protection = serializer.DeserializeUInt32 ("Protection");
        // Numbers above HiddenVolumeReadOnly throw before the cast, so an out-of-range number
        // never becomes a VolumeProtection value.
        if (protection > VolumeProtection::HiddenVolumeReadOnly)
            throw ParameterIncorrect (SRC_POS);
        Protection = static_cast<VolumeProtection::Enum> (protection);

        serializer.Deserialize ("SerialInstanceNumber", SerialInstanceNumber);
        serializer.Deserialize ("Size", Size);
        serializer.Deserialize ("SlotNumber", SlotNumber);

        if (ProgramVersion >= SystemEncryptionSince)
            serializer.Deserialize ("SystemEncryption", SystemEncryption);

        if (ProgramVersion >= TopWriteOffsetSince)
            serializer.Deserialize ("TopWriteOffset", TopWriteOffset);

        serializer.Deserialize ("TotalDataRead", TotalDataRead);
        serializer.Deserialize ("TotalDataWritten", TotalDataWritten);

        const uint32 type = serializer.DeserializeUInt32 ("Type");
        // Same rule as Protection: numbers above Hidden throw before the cast.
        if (type > VolumeType::Hidden)
            throw ParameterIncorrect (SRC_POS);
        Type = static_cast<VolumeType::Enum> (type);

        VirtualDevice = serializer.DeserializeWString ("VirtualDevice");
        serializer.Deserialize ("VolumeCreationTime", VolumeCreationTime);
    }

    bool VolumeInfo::IsMountedAfter (SharedPtr<VolumeInfo> first, SharedPtr<VolumeInfo> second)
    {
        // Strictly greater, so a record is never mounted after itself. With serial numbers 7 and
        // 5, the one with 7 counts as later.
        return first->SerialInstanceNumber > second->SerialInstanceNumber;
    }

    void VolumeInfo::Serialize (SharedPtr<Stream> stream) const
    {
        // The base part is written before the named keys.
        Serializable::Serialize (stream);

        Serializer serializer (stream);
        // This program's version rather than the field read earlier, so a receiver expects every
        // key written below, including the optional ones.
        serializer.Serialize ("ProgramVersion", static_cast<uint32> (Varnholde::ProgramVersion));
        serializer.Serialize ("AuxMountPoint", std::wstring (AuxMountPoint));
        serializer.Serialize ("EncryptionAlgorithmBlockSize", EncryptionAlgorithmBlockSize);
        serializer.Serialize ("EncryptionAlgorithmKeySize", EncryptionAlgorithmKeySize);
        serializer.Serialize ("EncryptionAlgorithmMinBlockSize", EncryptionAlgorithmMinBlockSize);
        serializer.Serialize ("EncryptionAlgorithmName", EncryptionAlgorithmName);
        serializer.Serialize ("EncryptionModeName", EncryptionModeName);
        serializer.Serialize ("HeaderCreationTime", HeaderCreationTime);
        serializer.Serialize ("HiddenVolumeProtectionTriggered", HiddenVolumeProtectionTriggered);
        serializer.Serialize ("LoopDevice", std::wstring (LoopDevice));
        serializer.Serialize ("MinRequiredProgramVersion", MinRequiredProgramVersion);
        serializer.Serialize ("MountPoint", std::wstring (MountPoint));
        serializer.Serialize ("Path", std::wstring (Path));
        serializer.Serialize ("Pkcs5IterationCount", Pkcs5IterationCount);
        serializer.Serialize ("Pkcs5PrfName", Pkcs5PrfName);
        // Enumerations travel as uint32 and are range-checked by Deserialize on the way back in.
        serializer.Serialize ("Protection", static_cast<uint32> (Protection));
        serializer.Serialize ("SerialInstanceNumber", SerialInstanceNumber);
        serializer.Serialize ("Size", Size);
        serializer.Serialize ("SlotNumber", SlotNumber);
        serializer.Serialize ("SystemEncryption", SystemEncryption);
        serializer.Serialize ("TopWriteOffset", TopWriteOffset);
        serializer.Serialize ("TotalDataRead", TotalDataRead);
        serializer.Serialize ("TotalDataWritten", TotalDataWritten);
        serializer.Serialize ("Type", static_cast<uint32> (Type));
        serializer.Serialize ("VirtualDevice", std::wstring (VirtualDevice));
        serializer.Serialize ("VolumeCreationTime", VolumeCreationTime);
    }

    void VolumeInfo::SetFromVolume (const Volume& volume)
    {
        const SharedPtr<EncryptionAlgorithm> algorithm = volume.GetEncryptionAlgorithm();
        const SharedPtr<VolumeHeader> header = volume.GetHeader();
        // Checked before any field changes; the header's KDF supplies the iteration count and PRF
        // name below.
        if (!algorithm || !header || !header->GetPkcs5Kdf())
            throw NotInitialized (SRC_POS);

        // The sizes are narrowed to uint32 for the record.
        EncryptionAlgorithmBlockSize = static_cast<uint32> (algorithm->GetMaxBlockSize());
        EncryptionAlgorithmKeySize = static_cast<uint32> (algorithm->GetKeySize());
        EncryptionAlgorithmMinBlockSize = static_cast<uint32> (algorithm->GetMinBlockSize());
        EncryptionAlgorithmName = algorithm->GetName();
        EncryptionModeName = volume.GetEncryptionMode()->GetName();
        HeaderCreationTime = header->GetHeaderCreationTime();
        VolumeCreationTime = header->GetVolumeCreationTime();
        HiddenVolumeProtectionTriggered = volume.IsHiddenVolumeProtectionTriggered();
        MinRequiredProgramVersion = header->GetMinRequiredProgramVersion();
        // The mount points, devices, slot and serial numbers are not touched here and keep their
        // values.
        Path = volume.GetPath();
        Pkcs5IterationCount = static_cast<uint32> (header->GetPkcs5Kdf()->GetIterationCount());
        Pkcs5PrfName = header->GetPkcs5Kdf()->GetName();
        Protection = volume.GetProtectionType();
        Size = volume.GetSize();
        SystemEncryption = volume.IsInSystemEncryptionScope();
        Type = volume.GetType();
        TopWriteOffset = volume.GetTopWriteOffset();
        TotalDataRead = volume.GetTotalDataRead();
        TotalDataWritten = volume.GetTotalDataWritten();
    }

    // Lets the factory rebuild a received VolumeInfo through CreateInstance.
    static const SerializerFactory::Registration VolumeInfoRegistration {
        VARNHOLDE_SERIALIZABLE_ENTRY (VolumeInfo)
    };
}
