// Where the restore check expects each layout's data area in a host: where
// the creator puts it, and nowhere else.

#include <gtest/gtest.h>

#include "tests/volume/HeaderWithGeometry.h"
#include "volume/HeaderRestoreCheck.h"

namespace Varnholde
{
    namespace
    {
        struct FitRule : HeaderRestoreCheck
        {
            using HeaderRestoreCheck::FitsHost;
        };

        const uint64 HostSize = 16 << 20;
        const uint64 HeaderArea = 65536;

        bool Fits (VolumeLayout&& layout, VolumeType::Enum type, uint64 dataSize, uint64 dataStart)
        {
            return FitRule::FitsHost (HostSize, layout, *HeaderWith (layout, type, dataSize, dataStart));
        }
    }

    // A hidden volume of size S lies from host - 2 header areas - S, and
    // holds the hidden layout's largest data area of S: S - 4096 below
    // 2 MiB, S - 2 header areas from there on.
    TEST (HeaderRestoreCheckTest, TheHiddenDataAreaIsWhereTheCreatorPutsIt)
    {
        for (const uint64 size : { uint64 (1) << 20, uint64 (4) << 20, HostSize - 4 * HeaderArea })
        {
            SCOPED_TRACE (size);
            const uint64 start = HostSize - 2 * HeaderArea - size;
            const uint64 dataSize = VolumeLayoutV2Hidden().GetMaxDataSize (size);
            EXPECT_TRUE (Fits (VolumeLayoutV2Hidden(), VolumeType::Hidden, dataSize, start));

            EXPECT_FALSE (Fits (VolumeLayoutV2Hidden(), VolumeType::Hidden, size, start)) << "the whole size as data";
            EXPECT_FALSE (Fits (VolumeLayoutV2Hidden(), VolumeType::Hidden, dataSize - 512, start));
            EXPECT_FALSE (Fits (VolumeLayoutV2Hidden(), VolumeType::Hidden, dataSize, start + 512));
            EXPECT_FALSE (Fits (VolumeLayoutV2Hidden(), VolumeType::Hidden, dataSize, start - 512));
            // Ending right before the backup headers, as no creator lays it out.
            EXPECT_FALSE (Fits (VolumeLayoutV2Hidden(), VolumeType::Hidden, dataSize, HostSize - 2 * HeaderArea - dataSize));
        }
        EXPECT_FALSE (Fits (VolumeLayoutV2Hidden(), VolumeType::Hidden, 65536, HeaderArea)) << "over the hidden header";
    }

    TEST (HeaderRestoreCheckTest, EveryOtherLayoutsDataAreaIsWhereTheFormatPutsIt)
    {
        const uint64 normalSize = HostSize - 4 * HeaderArea;
        EXPECT_TRUE (Fits (VolumeLayoutV2Normal(), VolumeType::Normal, normalSize, 2 * HeaderArea));
        EXPECT_FALSE (Fits (VolumeLayoutV2Normal(), VolumeType::Normal, normalSize - 512, 2 * HeaderArea));
        EXPECT_FALSE (Fits (VolumeLayoutV2Normal(), VolumeType::Normal, normalSize - 512, 2 * HeaderArea + 512));

        // The first generation's hidden data lies in front of its header,
        // 1536 bytes before the end, behind the normal 512-byte header.
        EXPECT_TRUE (Fits (VolumeLayoutV1Hidden(), VolumeType::Hidden, 1 << 20, 0));
        EXPECT_TRUE (Fits (VolumeLayoutV1Hidden(), VolumeType::Hidden, HostSize - 2048, 0));
        EXPECT_FALSE (Fits (VolumeLayoutV1Hidden(), VolumeType::Hidden, HostSize - 2048 + 512, 0));
        EXPECT_TRUE (Fits (VolumeLayoutV1Normal(), VolumeType::Normal, 0, 0));

        EXPECT_FALSE (Fits (VolumeLayoutSystemEncryption(), VolumeType::Normal, HostSize, 0)) << "restored from no file";
    }
}
