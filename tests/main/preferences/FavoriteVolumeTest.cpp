/*
 * Checks how FavoriteVolume::LoadAll reads "Favorite Volumes.xml" from the settings directory of a
 * SettingsHome, and how FillMountOptions copies one favourite into a MountOptions record. Each
 * test builds the file through Document, which wraps the given volume elements in the declaration,
 * the root and the favorites element. A missing file, or a directory in its place, gives an empty
 * list, while any bad entry makes the whole load throw ParameterIncorrect.
 */
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "main/preferences/FavoriteVolume.h"
#include "platform/PlatformExceptions.h"
#include "tests/main/preferences/SettingsHome.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        const char* const FileName = "Favorite Volumes.xml";

        std::string Document (const std::string& volumes)
        {
            return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Varnholde>\n\t<favorites>\n" + volumes + "\t</favorites>\n</Varnholde>\n";
        }
    }

    TEST (FavoriteVolumeTest, NoFileNoFavoritesAndNoDirectoryMade)
    {
        SettingsHome home;
        EXPECT_TRUE (FavoriteVolume::LoadAll().empty());
        struct stat status;
        // The load must not create the settings directory: lstat still fails on it.
        EXPECT_NE (0, lstat (home.GetSettingsDirectory().c_str(), &status));

        // A directory of that name is not a list either.
        ASSERT_EQ (0, mkdir (home.GetSettingsDirectory().c_str(), 0700));
        // A directory stands where the file would be.
        ASSERT_EQ (0, mkdir (home.GetSettingsFile (FileName).c_str(), 0700));
        EXPECT_TRUE (FavoriteVolume::LoadAll().empty());
    }

    TEST (FavoriteVolumeTest, EntriesInFileOrderWithTheirAttributes)
    {
        SettingsHome home;
        // Entities are decoded in both the path and the attributes, and the "volumes" element is
        // skipped. A readonly value of "2" counts as true, and empty attributes read as false or
        // zero.
        home.WriteSettingsFile (FileName, Document (
            "\t\t<volume mountpoint=\"/mnt/a&amp;b\" readonly=\"2\" slotnumber=\"4294967297\" system=\"1\">/home/u/a&lt;1&gt;.img</volume>\n"
            "\t\t<volumes>not a favourite</volumes>\n"
            "\t\t<volume>\n\t\t\t/home/u/two lines\n\t\t</volume>\n"
            "\t\t<volume readonly=\"0\" slotnumber=\"\" system=\"\">/dev/sdb1</volume>\n"));

        FavoriteVolumeList favorites = FavoriteVolume::LoadAll();
        ASSERT_EQ (3u, favorites.size());

        auto favorite = favorites.begin();
        EXPECT_EQ (L"/home/u/a<1>.img", std::wstring ((*favorite)->Path));
        EXPECT_EQ (L"/mnt/a&b", std::wstring ((*favorite)->MountPoint));
        EXPECT_TRUE ((*favorite)->ReadOnly);
        // 4294967297 is 2^32 + 1, which leaves 1.
        EXPECT_EQ (1u, (*favorite)->SlotNumber);     // the low 32 bits
        EXPECT_TRUE ((*favorite)->System);

        ++favorite;
        // The text between the tags is kept whole, line breaks and tabs included.
        EXPECT_EQ (L"\n\t\t\t/home/u/two lines\n\t\t", std::wstring ((*favorite)->Path));
        EXPECT_TRUE (std::wstring ((*favorite)->MountPoint).empty());
        EXPECT_FALSE ((*favorite)->ReadOnly);
        EXPECT_EQ (0u, (*favorite)->SlotNumber);
        EXPECT_FALSE ((*favorite)->System);

        ++favorite;
        EXPECT_EQ (L"/dev/sdb1", std::wstring ((*favorite)->Path));
        EXPECT_FALSE ((*favorite)->ReadOnly);
        EXPECT_EQ (0u, (*favorite)->SlotNumber);
    }

    TEST (FavoriteVolumeTest, OneBadEntrySpoilsTheWholeFile)
    {
        // Each document has a value that is not a number or is out of range, or an element left
        // open. The first one shows that a good entry before the bad one is not returned either.
        const char* const documents[] =
        {
            "\t\t<volume>/ok</volume>\n\t\t<volume readonly=\"yes\">/a</volume>\n",
            "\t\t<volume system=\"4294967295\">/a</volume>\n",
            "\t\t<volume slotnumber=\"18446744073709551615\">/a</volume>\n",
            "\t\t<volume slotnumber=\"one\">/a</volume>\n",
            "\t\t<volume>/ok</volume>\n\t\t<volume>/a\n",
            "\t\t<volume mountpoint=\"/m\"\n"
        };

        for (const char* volumes : documents)
        {
            // Each document gets a fresh home, so no file from the previous case is read.
            SettingsHome home;
            home.WriteSettingsFile (FileName, Document (volumes));
            SCOPED_TRACE (volumes);
            EXPECT_THROW_EXACTLY (FavoriteVolume::LoadAll(), ParameterIncorrect);
        }
    }

    TEST (FavoriteVolumeTest, FillMountOptionsSetsOnlyWhereAndHow)
    {
        // The options start from values that a favourite should either overwrite or leave alone,
        // so each check below shows which one happened.
        MountOptions options;
        options.Password.Reset (new VolumePassword (std::wstring (L"secret")));
        options.NoFilesystem = true;
        options.Protection = VolumeProtection::HiddenVolumeReadOnly;
        options.SlotNumber = 9;

        // The arguments are path, mount point, slot 3, read-only and system. The checks show that
        // read-only becomes ReadOnly protection and system becomes
        // PartitionInSystemEncryptionScope.
        FavoriteVolume withMountPoint (VolumePath (L"/a.img"), DirectoryPath (L"/mnt/a"), 3, true, true);
        withMountPoint.FillMountOptions (options);
        ASSERT_TRUE (options.MountPoint);
        EXPECT_EQ (L"/mnt/a", std::wstring (*options.MountPoint));
        EXPECT_TRUE (options.NoFilesystem);                 // left as it was
        ASSERT_TRUE (options.Path);
        EXPECT_EQ (L"/a.img", std::wstring (*options.Path));
        EXPECT_EQ (VolumeProtection::ReadOnly, options.Protection);
        EXPECT_TRUE (options.PartitionInSystemEncryptionScope);
        EXPECT_EQ (3u, options.SlotNumber);
        EXPECT_TRUE (options.Password);                     // untouched

        // NoFilesystem is cleared first so the next fill visibly sets it. A favourite with no
        // mount point turns it on and clears MountPoint.
        options.NoFilesystem = false;
        FavoriteVolume pathOnly (VolumePath (L"/b.img"), DirectoryPath(), 0, false, false);
        pathOnly.FillMountOptions (options);
        EXPECT_FALSE (options.MountPoint);
        EXPECT_TRUE (options.NoFilesystem);
        EXPECT_EQ (L"/b.img", std::wstring (*options.Path));
        EXPECT_EQ (VolumeProtection::None, options.Protection);
        EXPECT_FALSE (options.PartitionInSystemEncryptionScope);
        EXPECT_EQ (0u, options.SlotNumber);
    }
}
