/*
 * Helpers shared by the tests of volume creation. CreationOptions builds a request, and
 * RunCreation starts it on a VolumeCreator and polls its progress until the creation ends or a
 * 60-second bound passes; OpenCreatedVolume then opens the result by password. The plaintext of
 * the data area can be copied out to an image file and written back. This lets fsck.fat and
 * mtools, run through Tool once PrepareFatTools has set the environment, check and change the
 * filesystem, and ExpectFatRoundTrip chains these steps. The remaining functions read and write
 * host files byte for byte.
 */
#include "tests/core/creator/CreatedVolume.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/Buffer.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/Process.h"
#include "platform/StringConverter.h"
#include "platform/Thread.h"
#include "tests/volume/VolumeOpening.h"

namespace Varnholde
{
    namespace
    {
        // Far beyond what a creation of a few MiB takes, also under the sanitizers.
        const std::chrono::seconds CreationBound (60);
        // Copies go in blocks of this size through one buffer. The last block is cut to what is
        // left of the data area.
        const size_t CopyBlockSize = 256 * KiB;
    }

    SharedPtr<VolumeCreationOptions> CreationOptions (const std::string& path, VolumeType::Enum type, uint64 size, const std::string& password,
        CreatedFilesystemType::Enum filesystem, bool quick)
    {
        SharedPtr<VolumeCreationOptions> options (new VolumeCreationOptions);
        options->Path = VolumePath (StringConverter::ToWide (path));
        options->Type = type;
        options->Size = size;
        options->Password = PasswordOf (password);
        options->VolumeHeaderKdf.Reset (new Pkcs5HmacStribog);
        options->EncryptionAlgorithm.Reset (new GOST);
        options->Quick = quick;
        options->Filesystem = filesystem;
        return options;
    }

    void RunCreation (VolumeCreator& creator, SharedPtr<VolumeCreationOptions> options, std::vector<uint64>* progress)
    {
        // The loop below polls until CreationInProgress is false.
        creator.CreateVolume (options);

        const auto deadline = std::chrono::steady_clock::now() + CreationBound;
        // SizeDone is recorded before the end is tested, so the last entry in progress is the
        // value seen once the creation had ended. The deadline is counted from the return of
        // CreateVolume.
        for (VolumeCreator::ProgressInfo info = creator.GetProgressInfo(); ; info = creator.GetProgressInfo())
        {
            if (progress)
                progress->push_back (info.SizeDone);
            if (!info.CreationInProgress)
                break;
            // Throwing here skips CheckResult, so a creation that hangs reports only the timeout.
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error ("the creation did not end in time");
            // Polls more often when progress is collected, so that more intermediate values are
            // seen.
            Thread::Sleep (progress ? 1 : 5);
        }

        // Called only after the creation has ended, so the outcome it reports is final.
        creator.CheckResult();
    }

    void RunCreation (CoreBase& core, SharedPtr<VolumeCreationOptions> options)
    {
        VolumeCreator creator (core);
        // The creator is local, and RunCreation returns only after the creation has ended or timed
        // out.
        RunCreation (creator, options);
    }

    SharedPtr<Volume> OpenCreatedVolume (const std::string& path, const std::string& password, VolumeType::Enum type, bool useBackupHeaders)
    {
        // Shared: a test may hold one opening while it compares another.
        SharedPtr<Volume> volume (new Volume);
        volume->Open (VolumePath (StringConverter::ToWide (path)), false, PasswordOf (password), SharedPtr<KeyfileList>(), VolumeProtection::None,
            SharedPtr<VolumePassword>(), SharedPtr<KeyfileList>(), true, type, useBackupHeaders);
        return volume;
    }

    Bytes ReadHost (const std::string& path, uint64 offset, size_t size)
    {
        std::ifstream file (path, std::ios::binary);
        // A missing file, or an offset at or past the end, leaves fewer than size bytes read, and
        // that throws below. A size of 0 never throws, even for a missing file.
        file.seekg (static_cast<std::streamoff> (offset));
        Bytes bytes (size);
        file.read (reinterpret_cast<char*> (bytes.data()), static_cast<std::streamsize> (size));
        if (static_cast<size_t> (file.gcount()) != size)
            throw std::runtime_error ("cannot read " + path);
        return bytes;
    }

    Bytes ReadWholeFile (const std::string& path)
    {
        std::ifstream file (path, std::ios::binary);
        // Reads to end of file. A file that cannot be opened gives empty Bytes rather than an
        // error.
        return Bytes (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>());
    }

    void WriteWholeFile (const std::string& path, const Bytes& content)
    {
        // The file is created or truncated; a failed write is not reported.
        std::ofstream (path, std::ios::binary).write (reinterpret_cast<const char*> (content.data()), static_cast<std::streamsize> (content.size()));
    }

    uint64 FileLength (const std::string& path)
    {
        struct stat status;
        if (stat (path.c_str(), &status) != 0)
            throw std::runtime_error ("cannot examine " + path);
        // stat's st_size is the length of a regular file in bytes.
        return static_cast<uint64> (status.st_size);
    }

    bool IsAllZero (const Bytes& bytes)
    {
        // Also true for empty bytes.
        return std::all_of (bytes.begin(), bytes.end(), [] (uint8_t b) { return b == 0; });
    }

    void CopyDataAreaToImage (Volume& volume, const std::string& imagePath)
    {
        std::ofstream image (imagePath, std::ios::binary | std::ios::trunc);
        Buffer block (CopyBlockSize);
        // Offsets are byte offsets into the data area. For example, a 600 KiB data area is copied
        // as 256, 256 and 88 KiB, at offsets 0, 256 and 512 KiB.
        for (uint64 offset = 0; offset < volume.GetSize(); offset += CopyBlockSize)
        {
            const BufferPtr part = block.GetRange (0, static_cast<size_t> (std::min<uint64> (CopyBlockSize, volume.GetSize() - offset)));
            volume.ReadSectors (part, offset);
            image.write (reinterpret_cast<const char*> (part.GetData()), static_cast<std::streamsize> (part.Size()));
        }
        // The stream state is checked once, after the last block, because a failure stays set.
        if (!image)
            throw std::runtime_error ("cannot write " + imagePath);
    }

    void CopyImageToDataArea (const std::string& imagePath, Volume& volume)
    {
        const Bytes image = ReadWholeFile (imagePath);
        // Only an image of exactly the data area's size is accepted, and the size is checked
        // before any sector is written.
        if (image.size() != volume.GetSize())
            throw std::runtime_error ("the image is not the size of the data area");

        for (uint64 offset = 0; offset < image.size(); offset += CopyBlockSize)
        {
            const size_t size = static_cast<size_t> (std::min<uint64> (CopyBlockSize, image.size() - offset));
            volume.WriteSectors (ConstBufferPtr (image.data() + offset, size), offset);
        }
    }

    std::string Tool (const std::string& program, const std::list<std::string>& arguments)
    {
        try
        {
            return Process::Execute (program, arguments);
        }
        catch (const ExecutedProcessFailed& failure)
        {
            // The failure becomes a runtime_error that carries the program's error output, so the
            // caller sees why it failed.
            throw std::runtime_error (program + " failed: " + failure.GetErrorOutput());
        }
    }

    void PrepareFatTools ()
    {
        // The formatter writes one head and one sector per track, which
        // mtools would otherwise hold against a plain image file.
        setenv ("MTOOLS_SKIP_CHECK", "1", 1);
        // fsck.fat lives in /usr/sbin, which not every user's PATH holds.
        const char* path = getenv ("PATH");
        // The system directories come first, then any PATH already set. If none is set, only these
        // four remain.
        setenv ("PATH", (std::string ("/usr/sbin:/sbin:/usr/bin:/bin") + (path ? ":" + std::string (path) : "")).c_str(), 1);
    }

    void ExpectCleanFat (const std::string& imagePath)
    {
        try
        {
            const std::string report = Tool ("fsck.fat", { "-n", "--", imagePath });
            // Two newline characters mean two lines of output. Any more means fsck.fat reported
            // something about the image.
            EXPECT_EQ (2, std::count (report.begin(), report.end(), '\n')) << "only the version and the summary expected:\n" << report;
        }
        catch (const std::exception& failure)
        {
            // A failure to run fsck.fat becomes a non-fatal failure, so the caller goes on.
            ADD_FAILURE() << failure.what();
        }
    }

    void ExpectFatRoundTrip (const std::string& volumePath, const std::string& password, const std::string& directory, SeededRandom& random)
    {
        const std::string image = directory + "/data-area.img";
        const std::string original = directory + "/original.bin";
        const std::string copy = directory + "/copy.bin";
        // Random content of a length that Between draws from 1 to 24 KiB.
        const Bytes content = random.Bytes (static_cast<size_t> (random.Between (1, 24 * KiB)));
        WriteWholeFile (original, content);

        {
            // The first opening lives only in this block, so it is released before the volume is
            // opened anew below.
            SharedPtr<Volume> volume = OpenCreatedVolume (volumePath, password);
            CopyDataAreaToImage (*volume, image);
            ExpectCleanFat (image);
            // mcopy writes original into the image's root as ROUND.BIN. The image then goes back
            // through the volume's encryption.
            Tool ("mcopy", { "-i", image, "--", original, "::/ROUND.BIN" });
            CopyImageToDataArea (image, *volume);
        }

        // A fresh opening reads the data area back, so the comparison sees only what reached the
        // volume file.
        SharedPtr<Volume> volume = OpenCreatedVolume (volumePath, password);
        CopyDataAreaToImage (*volume, image);
        Tool ("mcopy", { "-n", "-i", image, "--", "::/ROUND.BIN", copy });
        // Compares the extracted copy with the content written at the start.
        EXPECT_TRUE (ReadWholeFile (copy) == content) << "the file came back changed";
        // fsck.fat runs again, this time on the filesystem as mcopy left it.
        ExpectCleanFat (image);
    }
}
