/*
 * Checks the volume layouts: the order and filtering of the list of available layouts, where each
 * layout places its headers, and which key derivation functions, algorithms and modes it offers.
 * It also checks how a layout keeps its header, and how data area offsets and sizes follow from
 * the host size and the header's geometry. TypeNames turns a list of layouts into dynamic class
 * names, so whole lists can be compared with LayoutClassName results. Most tests are tables of
 * layouts or host sizes checked row by row.
 */
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/volume/HeaderWithGeometry.h"
#include "tests/volume/VolumeOpening.h"
#include "volume/VolumeLayout.h"

namespace Varnholde
{
    namespace
    {
        // Names are taken from each object's dynamic class, so a list of base pointers can be
        // compared entry by entry with LayoutClassName<T>().
        std::vector<std::string> TypeNames (const VolumeLayoutList& layouts)
        {
            std::vector<std::string> names;
            for (const SharedPtr<VolumeLayout>& layout : layouts)
            {
                const VolumeLayout& layoutObject = *layout;
                names.push_back (typeid (layoutObject).name());
            }
            return names;
        }
    }

    TEST (VolumeLayoutTest, LayoutsInOpeningOrder)
    {
        const std::vector<std::string> all = {
            LayoutClassName<VolumeLayoutV2Normal>(), LayoutClassName<VolumeLayoutV1Normal>(), LayoutClassName<VolumeLayoutV2Hidden>(), LayoutClassName<VolumeLayoutV1Hidden>(),
            LayoutClassName<VolumeLayoutSystemEncryption>() };
        // V2 comes before V1 and normal before hidden, with the system-encryption layout last; the
        // Unknown type filters nothing out.
        EXPECT_EQ (all, TypeNames (VolumeLayout::GetAvailableLayouts()));
        EXPECT_EQ (all, TypeNames (VolumeLayout::GetAvailableLayouts (VolumeType::Unknown)));
        // The Normal filter keeps the system-encryption layout, whose type is Normal.
        EXPECT_EQ (std::vector<std::string> ({ LayoutClassName<VolumeLayoutV2Normal>(), LayoutClassName<VolumeLayoutV1Normal>(), LayoutClassName<VolumeLayoutSystemEncryption>() }),
            TypeNames (VolumeLayout::GetAvailableLayouts (VolumeType::Normal)));
        EXPECT_EQ (std::vector<std::string> ({ LayoutClassName<VolumeLayoutV2Hidden>(), LayoutClassName<VolumeLayoutV1Hidden>() }),
            TypeNames (VolumeLayout::GetAvailableLayouts (VolumeType::Hidden)));

        // Fresh objects every time.
        EXPECT_NE (VolumeLayout::GetAvailableLayouts().front().get(), VolumeLayout::GetAvailableLayouts().front().get());
    }

    TEST (VolumeLayoutTest, PlacesOfHeaders)
    {
        const struct
        {
            SharedPtr<VolumeLayout> Layout;
            VolumeType::Enum Type;
            // Negative offsets count back from the end of the host: the V1 hidden header sits 1536
            // bytes before the end, and the V2 normal backup sits 131072 bytes before it.
            int HeaderOffset;
            uint32 HeaderSize;
            bool HasBackupHeader;
            int BackupHeaderOffset;
            bool HasDriveHeader;
            // How many of the three KDF names, taken in order, the layout supports; system
            // encryption takes only the first.
            size_t KdfCount;
        } rows[] = {
            { SharedPtr<VolumeLayout> (new VolumeLayoutV1Normal()), VolumeType::Normal, 0, 512, false, 0, false, 3 },
            { SharedPtr<VolumeLayout> (new VolumeLayoutV1Hidden()), VolumeType::Hidden, -1536, 512, false, 0, false, 3 },
            { SharedPtr<VolumeLayout> (new VolumeLayoutV2Normal()), VolumeType::Normal, 0, 65536, true, -131072, false, 3 },
            { SharedPtr<VolumeLayout> (new VolumeLayoutV2Hidden()), VolumeType::Hidden, 65536, 65536, true, -65536, false, 3 },
            { SharedPtr<VolumeLayout> (new VolumeLayoutSystemEncryption()), VolumeType::Normal, 31744, 512, false, 0, true, 1 },
        };

        for (const auto& row : rows)
        {
            const VolumeLayout& layout = *row.Layout;
            const std::string name = typeid (layout).name();
            SCOPED_TRACE (name);
            EXPECT_EQ (row.Type, layout.GetType());
            EXPECT_EQ (row.HeaderOffset, layout.GetHeaderOffset());
            EXPECT_EQ (row.HeaderSize, layout.GetHeaderSize());
            EXPECT_EQ (row.HasBackupHeader, layout.HasBackupHeader());
            EXPECT_EQ (row.HasDriveHeader, layout.HasDriveHeader());

            // Only layouts with a backup header answer GetBackupHeaderOffset and GetMaxDataSize;
            // the others throw NotApplicable from their own class's method.
            if (row.HasBackupHeader)
            {
                EXPECT_EQ (row.BackupHeaderOffset, layout.GetBackupHeaderOffset());
                EXPECT_NO_THROW (layout.GetMaxDataSize (1 << 20));
            }
            else
            {
                // The class is chosen from the row: the drive-header row is system encryption, and
                // the others split by type.
                const std::string qualified = std::string ("Varnholde::") + (
                    row.HasDriveHeader ? "VolumeLayoutSystemEncryption" : row.Type == VolumeType::Normal ? "VolumeLayoutV1Normal" : "VolumeLayoutV1Hidden");
                EXPECT_THROW_AT (layout.GetBackupHeaderOffset(), NotApplicable, qualified + "::GetBackupHeaderOffset");
                EXPECT_THROW_AT (layout.GetMaxDataSize (1 << 20), NotApplicable, qualified + "::GetMaxDataSize");
            }

            std::vector<std::wstring> kdfNames;
            for (const SharedPtr<Pkcs5Kdf>& kdf : layout.GetSupportedKeyDerivationFunctions())
                kdfNames.push_back (kdf->GetName());
            const std::vector<std::wstring> allKdfs = { L"HMAC-GOST R 34.11-2012", L"HMAC-GOST R 34.11-94", L"HMAC-Whirlpool" };
            // Each layout's list must be a prefix of allKdfs, so order counts as well as
            // membership.
            EXPECT_EQ (std::vector<std::wstring> (allKdfs.begin(), allKdfs.begin() + static_cast<long> (row.KdfCount)), kdfNames);

            // The layout's own algorithm and mode objects, in every list it hands out.
            const EncryptionAlgorithmList algorithms = layout.GetSupportedEncryptionAlgorithms();
            ASSERT_EQ (2u, algorithms.size());
            EXPECT_EQ (L"GOST 28147-89", algorithms.front()->GetName());
            EXPECT_EQ (L"Gost Grasshopper", algorithms.back()->GetName());
            // A second call returns the same algorithm object, so a layout hands out the same
            // objects every time.
            EXPECT_EQ (algorithms.front().get(), layout.GetSupportedEncryptionAlgorithms().front().get());
            const EncryptionModeList modes = layout.GetSupportedEncryptionModes();
            ASSERT_EQ (1u, modes.size());
            EXPECT_EQ (L"XTS", modes.front()->GetName());
            EXPECT_EQ (modes.front().get(), layout.GetSupportedEncryptionModes().front().get());
        }

        // Separate layout objects do not share them.
        EXPECT_NE (VolumeLayoutV2Normal().GetSupportedEncryptionAlgorithms().front().get(),
            VolumeLayoutV2Normal().GetSupportedEncryptionAlgorithms().front().get());
    }

    TEST (VolumeLayoutTest, TheHeaderIsMadeOnceWithTheLayoutsSize)
    {
        VolumeLayoutV1Hidden v1;
        VolumeLayoutV2Hidden v2;
        VolumeLayoutSystemEncryption system;
        // Repeated GetHeader calls return one object, sized to the layout's own header size.
        EXPECT_EQ (v1.GetHeader().get(), v1.GetHeader().get());
        EXPECT_EQ (512u, v1.GetHeader()->GetHeaderSize());
        EXPECT_EQ (65536u, v2.GetHeader()->GetHeaderSize());
        EXPECT_EQ (512u, system.GetHeader()->GetHeaderSize());

        SharedPtr<VolumeHeader> other (new VolumeHeader (512));
        v1.SetHeader (other);
        EXPECT_EQ (other.get(), v1.GetHeader().get());
        // Setting the header it already holds keeps that same object.
        v1.SetHeader (v1.GetHeader());
        EXPECT_EQ (other.get(), v1.GetHeader().get());
    }

    TEST (VolumeLayoutTest, DataAreas)
    {
        const uint64 hostSize = 10485760;

        VolumeLayoutV1Normal v1Normal;
        // V1 normal data starts right after its 512-byte header and runs to the end of the host,
        // with no header object needed.
        EXPECT_EQ (512u, v1Normal.GetDataOffset (hostSize));
        EXPECT_EQ (hostSize - 512, v1Normal.GetDataSize (hostSize));

        // The hidden data ends where its header begins.
        VolumeLayoutV1Hidden v1Hidden;
        // With 1 MiB of hidden data, the header sits at 10485760 - 1536 = 10484224, so the data
        // starts at 10484224 - 1048576 = 9435648.
        v1Hidden.SetHeader (HeaderWith (v1Hidden, VolumeType::Hidden, 1048576, 0));
        EXPECT_EQ (9435648u, v1Hidden.GetDataOffset (hostSize));
        EXPECT_EQ (1048576u, v1Hidden.GetDataSize (hostSize));

        VolumeLayoutV2Normal v2Normal;
        // V2 takes both the size and the start from the header: 10485760 - 262144 data bytes at
        // 131072.
        v2Normal.SetHeader (HeaderWith (v2Normal, VolumeType::Normal, hostSize - 262144, 131072));
        EXPECT_EQ (131072u, v2Normal.GetDataOffset (hostSize));
        EXPECT_EQ (hostSize - 262144, v2Normal.GetDataSize (hostSize));

        VolumeLayoutV2Hidden v2Hidden;
        // The hidden start of 5 MiB is taken from the header as given, not computed from the host
        // size.
        v2Hidden.SetHeader (HeaderWith (v2Hidden, VolumeType::Hidden, 2 << 20, 5 << 20));
        EXPECT_EQ (5u << 20, v2Hidden.GetDataOffset (hostSize));
        EXPECT_EQ (2u << 20, v2Hidden.GetDataSize (hostSize));

        VolumeLayoutSystemEncryption system;
        // System encryption maps the whole host, starting at 0.
        EXPECT_EQ (0u, system.GetDataOffset (hostSize));
        EXPECT_EQ (hostSize, system.GetDataSize (hostSize));

        // Without a header there is no geometry to give.
        EXPECT_THROW_AT (VolumeLayoutV2Normal().GetDataSize (hostSize), NotInitialized, "Varnholde::VolumeLayout::GeometryHeader");
    }

    TEST (VolumeLayoutTest, LargestDataAreas)
    {
        // Normal reserves 262144 bytes. Hidden reserves 4096 below 2 MiB of host and 131072 from 2
        // MiB up. Each result is floored at 0: 4097 gives a hidden 1, and 2097152 gives 2097152 -
        // 131072 = 1966080, which is less than the value for 2097151.
        const struct { uint64 Size; uint64 Normal; uint64 Hidden; } rows[] = {
            { 0, 0, 0 },
            { 4095, 0, 0 },
            { 4096, 0, 0 },
            { 4097, 0, 1 },
            { 262143, 0, 258047 },
            { 262144, 0, 258048 },
            { 262145, 1, 258049 },
            { 1048576, 786432, 1044480 },
            { 2097151, 1835007, 2093055 },
            { 2097152, 1835008, 1966080 },
            { uint64 (1) << 40, (uint64 (1) << 40) - 262144, (uint64 (1) << 40) - 131072 },
        };

        for (const auto& row : rows)
        {
            // Fresh layouts with no header set are enough, since the maximum depends only on the
            // host size.
            EXPECT_EQ (row.Normal, VolumeLayoutV2Normal().GetMaxDataSize (row.Size)) << row.Size;
            EXPECT_EQ (row.Hidden, VolumeLayoutV2Hidden().GetMaxDataSize (row.Size)) << row.Size;
        }
    }
}
