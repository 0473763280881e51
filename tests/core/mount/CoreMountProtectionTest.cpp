// What mounted volumes let through: an outer volume mounted with
// hidden-volume protection refuses every write that reaches the hidden
// volume and from then on every write, and says so in its record; a
// read-only mount shows the files and changes nothing.
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tests/core/mount/CoreMountFixture.h"
#include "tests/support/SeededRandom.h"

namespace Varnholde
{
    namespace
    {
        // Size of the mark, of every test write, and of the step back from the hidden volume's
        // start.
        const size_t Block = 4096;
    }

    // Members are set up in the order they are declared. Spec comes before HiddenOffset and
    // VolumePath, which both read it. Random comes before Mark, and later Random.Bytes calls carry
    // on the same seeded sequence.
    class CoreMountProtectionTest : public CoreMountTest
    {
    protected:
        // A 32 MiB outer volume (32 << 20 = 33554432 bytes) that holds an 8 MiB hidden volume,
        // opened by HiddenPassword.
        TestVolumeSpec OuterAndHidden () const
        {
            TestVolumeSpec volumeSpec = NormalVolume (32 << 20);
            volumeSpec.HiddenSize = 8 << 20;
            volumeSpec.HiddenPassword = HiddenPassword;
            return volumeSpec;
        }

        // Marks the start of the hidden volume.
        void MarkHiddenVolume ()
        {
            // The hidden volume is mounted the same way as the round-trip test's bare-device
            // mount. So the mark goes to offset 0 of its virtual device, not into a file.
            SharedPtr<VolumeInfo> hidden = Mount (VolumePath, HiddenPassword, true);
            // ASSERT_EQ only leaves this helper on failure. The test itself carries on.
            ASSERT_EQ (0, WriteDevice (Narrow (hidden->VirtualDevice), 0, Mark));
            Dismount (hidden);
        }

        // Mounts the hidden volume again and returns its first Block bytes, for comparison with
        // Mark.
        std::vector<uint8_t> ReadHiddenMark ()
        {
            SharedPtr<VolumeInfo> hidden = Mount (VolumePath, HiddenPassword, true);
            const std::vector<uint8_t> mark = ReadDevice (Narrow (hidden->VirtualDevice), 0, Block);
            Dismount (hidden);
            return mark;
        }

        SeededRandom Random { 17 };
        const TestVolumeSpec Spec = OuterAndHidden();
        // The offset in the outer volume's virtual device where the hidden volume begins. A write
        // there lands on the hidden volume's offset 0, where the mark lies.
        const uint64_t HiddenOffset = GetHiddenVolumeOffsetInOuter (Spec.Size, Spec);
        const std::string VolumePath = CreateVolume ("volume.img", Spec);
        const std::vector<uint8_t> Mark = Random.Bytes (Block);
    };

    TEST_F (CoreMountProtectionTest, AWriteReachingTheHiddenVolumeIsRefusedAndMarksTheOuterVolume)
    {
        // The mark is written before the protected mount, so the test can later show that it
        // survived the refused write.
        MarkHiddenVolume();

        MountOptions options = Options (VolumePath, Password, true);
        // With the hidden password as protection password, the outer mount knows where the hidden
        // volume lies, without mounting it.
        options.Protection = VolumeProtection::HiddenVolumeReadOnly;
        options.ProtectionPassword = PasswordOf (HiddenPassword);
        SharedPtr<VolumeInfo> outer = Mounts.Mount (options);
        // The protection password does not make this a hidden mount. The outer volume is still the
        // one served.
        EXPECT_EQ (VolumeType::Normal, outer->Type);
        EXPECT_EQ (VolumeProtection::HiddenVolumeReadOnly, outer->Protection);
        EXPECT_FALSE (outer->HiddenVolumeProtectionTriggered);

        const std::string device = Narrow (outer->VirtualDevice);
        // Covers the range from HiddenOffset - 4096 up to HiddenOffset and stops exactly at the
        // hidden volume's start, so the write is allowed.
        EXPECT_EQ (0, WriteDevice (device, HiddenOffset - Block, Random.Bytes (Block))) << "up to the hidden volume";
        EXPECT_FALSE (Listed (VolumePath)->HiddenVolumeProtectionTriggered);

        // The first block of the hidden volume is refused, and the refusal sets the flag in the
        // listed record.
        EXPECT_NE (0, WriteDevice (device, HiddenOffset, Random.Bytes (Block)));
        EXPECT_TRUE (Listed (VolumePath)->HiddenVolumeProtectionTriggered);
        // Offset 0 lies far from the hidden volume, yet it is refused too, because protection has
        // already been triggered.
        EXPECT_NE (0, WriteDevice (device, 0, Random.Bytes (Block))) << "once triggered, every write is refused";

        const SharedPtr<VolumeInfo> dismounted = Dismount (outer);
        EXPECT_TRUE (dismounted->HiddenVolumeProtectionTriggered) << "the record read just before the server ended";
        // The refused write at HiddenOffset would have landed on the mark. An equal mark shows
        // that nothing of it got through.
        EXPECT_EQ (Mark, ReadHiddenMark());
    }

    TEST_F (CoreMountProtectionTest, WithoutProtectionTheOuterVolumeWritesOverTheHiddenOne)
    {
        MarkHiddenVolume();

        SharedPtr<VolumeInfo> outer = Mount (VolumePath, Password, true);
        EXPECT_EQ (VolumeProtection::None, outer->Protection);
        // The same write that was refused above now succeeds, because no protection was asked for.
        EXPECT_EQ (0, WriteDevice (Narrow (outer->VirtualDevice), HiddenOffset, Random.Bytes (Block)));
        EXPECT_FALSE (Dismount (outer, true)->HiddenVolumeProtectionTriggered);

        // The outer volume's HiddenOffset maps to the hidden volume's offset 0, so the mark has
        // been overwritten.
        EXPECT_NE (Mark, ReadHiddenMark());
    }

    TEST_F (CoreMountProtectionTest, AReadOnlyMountShowsTheFilesAndWritesNothing)
    {
        // The first mount is the bare device, which gets a filesystem. The second mount, without
        // true, shows that filesystem at a mount point.
        SharedPtr<VolumeInfo> mounted = Mount (VolumePath, Password, true);
        MakeExt4 (mounted);
        Dismount (mounted);

        mounted = Mount (VolumePath, Password);
        const std::vector<uint8_t> content = Random.Bytes (100000);
        // The temporary stream is flushed and closed at the end of this statement, before the
        // volume is dismounted.
        std::ofstream (Narrow (mounted->MountPoint) + "/file", std::ios::binary)
            .write (reinterpret_cast<const char*> (content.data()), static_cast<std::streamsize> (content.size()));
        Dismount (mounted);

        MountOptions options = Options (VolumePath, Password);
        options.Protection = VolumeProtection::ReadOnly;
        // The third mount asks for the read-only protection level.
        mounted = Mounts.Mount (options);
        EXPECT_EQ (VolumeProtection::ReadOnly, mounted->Protection);

        const std::string mountPoint = Narrow (mounted->MountPoint);
        {
            std::ifstream file (mountPoint + "/file", std::ios::binary);
            // The whole 100000-byte file is compared byte for byte with what was written.
            EXPECT_EQ (content, std::vector<uint8_t> (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>()));
        }

        // Creating a file must fail with EROFS, because the filesystem itself is mounted
        // read-only.
        const int created = open ((mountPoint + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ (-1, created);
        EXPECT_EQ (EROFS, errno);
        // Closes the file only if the open unexpectedly succeeded, so that a failed check leaks no
        // descriptor.
        if (created != -1)
            close (created);
        // Writing straight to the virtual device, bypassing the filesystem, is refused as well.
        EXPECT_NE (0, WriteDevice (Narrow (mounted->VirtualDevice), 0, Random.Bytes (Block)));

        // The dismount record counts no bytes written during the whole read-only mount.
        EXPECT_EQ (0u, Dismount (mounted, true)->TotalDataWritten);
    }
}
