#ifndef VARNHOLDE_TESTS_CORE_CREATOR_CREATEDVOLUME_H
#define VARNHOLDE_TESTS_CORE_CREATOR_CREATEDVOLUME_H

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "core/CoreBase.h"
#include "core/creator/VolumeCreationOptions.h"
#include "core/creator/VolumeCreator.h"
#include "platform/SharedPtr.h"
#include "tests/support/SeededRandom.h"
#include "volume/Volume.h"

namespace Varnholde
{
    const uint64 KiB = 1024;
    const uint64 MiB = 1024 * KiB;
    const uint64 HeaderAreaSize = 64 * KiB;

    typedef std::vector<uint8_t> Bytes;

    // A request as the user interface makes it: GOST 28147-89 unless told
    // otherwise, and the key derivation an open tries first, so that
    // opening costs one derivation.
    SharedPtr<VolumeCreationOptions> CreationOptions (const std::string& path, VolumeType::Enum type, uint64 size, const std::string& password,
        CreatedFilesystemType::Enum filesystem = CreatedFilesystemType::None, bool quick = false);

    // Starts the creation and waits, with a bound, until the creation thread
    // has ended; then CheckResult, whose exception passes. progress, when
    // given, receives every SizeDone seen while polling.
    void RunCreation (VolumeCreator& creator, SharedPtr<VolumeCreationOptions> options, std::vector<uint64>* progress = nullptr);
    // The same with a creator of its own on the core given.
    void RunCreation (CoreBase& core, SharedPtr<VolumeCreationOptions> options);

    SharedPtr<Volume> OpenCreatedVolume (const std::string& path, const std::string& password, VolumeType::Enum type = VolumeType::Unknown,
        bool useBackupHeaders = false);

    // Raw bytes of a file or device.
    Bytes ReadHost (const std::string& path, uint64 offset, size_t size);
    Bytes ReadWholeFile (const std::string& path);
    void WriteWholeFile (const std::string& path, const Bytes& content);
    uint64 FileLength (const std::string& path);
    bool IsAllZero (const Bytes& bytes);

    // The plaintext of a volume's data area as an image file, and back.
    void CopyDataAreaToImage (Volume& volume, const std::string& imagePath);
    void CopyImageToDataArea (const std::string& imagePath, Volume& volume);

    // A program of dosfstools or mtools with a fixed argument list; its
    // standard output, or an exception with what it wrote on failure.
    // PrepareFatTools first.
    std::string Tool (const std::string& program, const std::list<std::string>& arguments);
    void PrepareFatTools ();

    // fsck.fat finds nothing to report in the image.
    void ExpectCleanFat (const std::string& imagePath);

    // The FAT filesystem of a volume is clean, and a file copied in with
    // mtools, through the volume's encryption, comes back unchanged after
    // the volume is opened anew. Works in the directory given.
    void ExpectFatRoundTrip (const std::string& volumePath, const std::string& password, const std::string& directory, SeededRandom& random);
}

#endif
