#include <algorithm>
#include <cerrno>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "platform/File.h"
#include "platform/SystemException.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/volume/hostopen/SeamVolumeHost.h"
#include "tests/volume/VolumeOpening.h"
#include "volume/Volume.h"
#include "volume/VolumeExceptions.h"

// A disk that fails in the middle of a read gives the bytes before the bad
// spot, and the error only to the read that starts there; some filesystems
// give a range in parts without any error. No file on this machine does
// either by itself: this binary routes File::ReadAt through a seam (linked
// with --wrap) that makes the volume host do so.
namespace Varnholde
{
    namespace
    {
        struct HostReadSeam
        {
            std::wstring HostPath;      // the only path the seam touches
            uint64 BadSpot = 0;         // host offset where reads fail; 0: none
            size_t MostPerRead = 0;     // bytes a read gives at most; 0: no limit
        };

        HostReadSeam ReadSeam;
    }

    uint64 RealFileReadAt (const File* file, const BufferPtr& buffer, uint64 position)
        asm ("__real__ZNK9Varnholde4File6ReadAtERKNS_9BufferPtrEm");
    uint64 WrappedFileReadAt (const File* file, const BufferPtr& buffer, uint64 position)
        asm ("__wrap__ZNK9Varnholde4File6ReadAtERKNS_9BufferPtrEm");

    uint64 WrappedFileReadAt (const File* file, const BufferPtr& buffer, uint64 position)
    {
        if (std::wstring (file->GetPath()) != ReadSeam.HostPath)
            return RealFileReadAt (file, buffer, position);

        size_t size = buffer.Size();
        if (ReadSeam.MostPerRead > 0)
            size = std::min (size, ReadSeam.MostPerRead);

        if (ReadSeam.BadSpot > 0 && position + size > ReadSeam.BadSpot)
        {
            if (position >= ReadSeam.BadSpot)
            {
                errno = EIO;
                throw SystemException (SRC_POS, file->GetPath());
            }
            size = static_cast<size_t> (ReadSeam.BadSpot - position);
        }

        return RealFileReadAt (file, buffer.GetRange (0, size), position);
    }

    class HostReadSeamTest : public ::testing::Test
    {
    protected:
        void SetUp () override
        {
            MakeSeamVolumeHost (HostPath);

            OpenedVolume.Open (VolumePath (FilesystemPath (HostPath)), false, PasswordOf ("password"), SharedPtr<KeyfileList>());
            OpenedVolume.WriteSectors (ConstBufferPtr (Data.data(), Data.size()), 0);

            ReadSeam = HostReadSeam();
            ReadSeam.HostPath = FilesystemPath (HostPath);
        }

        void TearDown () override
        {
            ReadSeam = HostReadSeam();
        }

        Bytes Read (uint64 offset, size_t size)
        {
            Bytes sectors (size);
            OpenedVolume.ReadSectors (BufferPtr (sectors.data(), sectors.size()), offset);
            return sectors;
        }

        TemporaryDirectory Directory;
        const std::string HostPath = Directory / "host";
        const Bytes Data = Bytes (65536, 0x5a);
        Volume OpenedVolume;
    };

    // The sectors are whole, or the read fails with the host's error: never
    // "missing", which the FUSE service answers as the end of the volume
    // and the loop device above it as zeros.
    TEST_F (HostReadSeamTest, AHostThatFailsPartWayFailsTheRead)
    {
        ReadSeam.BadSpot = SeamVolumeDataStart + 32768;
        try
        {
            Read (0, 65536);
            ADD_FAILURE() << "nothing thrown";
        }
        catch (const SystemException& e)
        {
            EXPECT_EQ (EIO, e.GetErrorCode());
        }
        catch (const std::exception& e)
        {
            ADD_FAILURE() << typeid (e).name() << ": " << e.what();
        }
        EXPECT_EQ (0u, OpenedVolume.GetTotalDataRead());
    }

    TEST_F (HostReadSeamTest, AHostThatGivesARangeInPartsGivesAllOfIt)
    {
        ReadSeam.MostPerRead = 4096 + 512;
        EXPECT_EQ (ToHex (Data), ToHex (Read (0, Data.size())));
        EXPECT_EQ (Data.size(), OpenedVolume.GetTotalDataRead());
    }
}
