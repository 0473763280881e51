/*
 * Tests how UserPreferences saves to and loads from "Configuration.xml" and "Default Keyfiles.xml"
 * under a SettingsHome. StoredFields flattens every stored value into a vector of wide strings:
 * the 26 flags first, then protection, filesystem options, slot number, idle time and token
 * library at places 26 to 30, then one entry per keyfile. IsUnwrittenField names the places that
 * Load reads but Save leaves out, and WrittenFields drops them. EveryStoredKey ties each key to
 * its place, so a test can write one key and see which field moves.
 */
#include <climits>
#include <cstdint>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "main/preferences/UserPreferences.h"
#include "platform/PlatformExceptions.h"
#include "tests/main/preferences/SettingsHome.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        // The declaration and the opening of the root element that every document begins with.
        const char* const Declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Varnholde>\n";

        // One config element. The key and text go in as given, with no escaping, so a test can
        // place raw markup.
        std::string Entry (const std::string& key, const std::string& text)
        {
            return "\t\t<config key=\"" + key + "\">" + text + "</config>\n";
        }

        // Configuration ("") is a valid file that holds no keys.
        std::string Configuration (const std::string& entries)
        {
            return std::string (Declaration) + "\t<configuration>\n" + entries + "\t</configuration>\n</Varnholde>\n";
        }

        // Returns only the permission bits; a failed lstat is reported together with the path.
        mode_t ModeOf (const std::string& path)
        {
            struct stat status;
            EXPECT_EQ (0, lstat (path.c_str(), &status)) << path;
            return status.st_mode & 07777;
        }

        // The keyfile paths in list order.
        std::vector<std::wstring> KeyfilePaths (const UserPreferences& preferences)
        {
            std::vector<std::wstring> paths;
            for (const SharedPtr<Keyfile>& keyfile : preferences.DefaultKeyfiles)
                paths.push_back (keyfile->GetPath());
            return paths;
        }

        // Every stored field, in one comparable form.
        std::vector<std::wstring> StoredFields (const UserPreferences& p)
        {
            const MountOptions& m = p.MountOptionDefaults;
            std::vector<std::wstring> fields;
            for (bool flag : { p.BackgroundTaskEnabled, p.BackgroundTaskMenuDismountItemsEnabled, p.BackgroundTaskMenuMountItemsEnabled,
                p.BackgroundTaskMenuOpenItemsEnabled, m.CachePassword, p.CloseBackgroundTaskOnNoVolumes, p.CloseExplorerWindowsOnDismount,
                p.CloseSecurityTokenSessionsAfterMount, p.DisableKernelEncryptionModeWarning, p.DismountOnInactivity, p.DismountOnLogOff,
                p.DismountOnPowerSaving, p.DismountOnScreenSaver, p.ForceAutoDismount, p.MountDevicesOnLogon, p.MountFavoritesOnLogon,
                m.Removable, m.NoHardwareCrypto, m.NoKernelCrypto, p.OpenExplorerWindowAfterMount, m.PreserveTimestamps, p.SaveHistory,
                p.StartOnLogon, p.UseKeyfiles, p.WipeCacheOnAutoDismount, p.WipeCacheOnClose })
            {
                fields.push_back (flag ? L"yes" : L"no");
            }
            // Protection is stored as its enum number, at place 26.
            fields.push_back (std::to_wstring (static_cast<int> (m.Protection)));
            fields.push_back (m.FilesystemOptions);
            // to_wstring keeps UINT64_MAX and negative idle times exact.
            fields.push_back (std::to_wstring (p.LastSelectedSlotNumber));
            fields.push_back (std::to_wstring (p.MaxVolumeIdleTime));
            fields.push_back (p.SecurityTokenLibrary);
            for (const std::wstring& path : KeyfilePaths (p))
                fields.push_back (L"keyfile " + path);
            return fields;
        }

        // The places in StoredFields of the settings of a tray, auto-dismounts,
        // log-on starts and explorer windows: read, never written.
        bool IsUnwrittenField (size_t field)
        {
            // For example, 29 is the idle time and 22 StartOnLogon. Place 19,
            // OpenExplorerWindowAfterMount, is not in the set, so it is written.
            static const std::set<size_t> unwritten = { 0, 1, 2, 3, 5, 6, 9, 10, 11, 12, 13, 14, 15, 22, 24, 29 };
            return unwritten.count (field) != 0;
        }

        std::vector<std::wstring> WrittenFields (const UserPreferences& p)
        {
            const std::vector<std::wstring> stored = StoredFields (p);
            std::vector<std::wstring> written;
            for (size_t i = 0; i < stored.size(); ++i)
            {
                if (!IsUnwrittenField (i))
                    written.push_back (stored[i]);
            }
            return written;
        }

        // Must list the same flags in the same order as StoredFields, so that flipping covers
        // every flag place. Texts, numbers and protection are left alone.
        void FlipEveryFlag (UserPreferences& p)
        {
            MountOptions& m = p.MountOptionDefaults;
            for (bool* flag : { &p.BackgroundTaskEnabled, &p.BackgroundTaskMenuDismountItemsEnabled, &p.BackgroundTaskMenuMountItemsEnabled,
                &p.BackgroundTaskMenuOpenItemsEnabled, &m.CachePassword, &p.CloseBackgroundTaskOnNoVolumes, &p.CloseExplorerWindowsOnDismount,
                &p.CloseSecurityTokenSessionsAfterMount, &p.DisableKernelEncryptionModeWarning, &p.DismountOnInactivity, &p.DismountOnLogOff,
                &p.DismountOnPowerSaving, &p.DismountOnScreenSaver, &p.ForceAutoDismount, &p.MountDevicesOnLogon, &p.MountFavoritesOnLogon,
                &m.Removable, &m.NoHardwareCrypto, &m.NoKernelCrypto, &p.OpenExplorerWindowAfterMount, &m.PreserveTimestamps, &p.SaveHistory,
                &p.StartOnLogon, &p.UseKeyfiles, &p.WipeCacheOnAutoDismount, &p.WipeCacheOnClose })
            {
                *flag = !*flag;
            }
        }
    }

    // Saving the defaults writes the keys in alphabetical order, one for each written flag plus
    // LastSelectedSlotNumber. MountVolumesReadOnly holds the protection, here 0.
    TEST (UserPreferencesTest, SavingTheDefaultsWritesTheDocumentAndModes)
    {
        SettingsHome home;
        // This stale file must go, because the defaults have no keyfiles.
        home.WriteSettingsFile ("Default Keyfiles.xml", "left from before");

        UserPreferences().Save();

        // Nothing of a tray, auto-dismounts, log-on starts or explorer
        // windows, which this program does not have.
        EXPECT_EQ (Configuration (
            Entry ("CachePasswords", "0")
            + Entry ("CloseSecurityTokenSessionsAfterMount", "0") + Entry ("DisableKernelEncryptionModeWarning", "0")
            + Entry ("LastSelectedSlotNumber", "0")
            + Entry ("MountVolumesReadOnly", "0") + Entry ("MountVolumesRemovable", "0") + Entry ("NoHardwareCrypto", "1")
            + Entry ("NoKernelCrypto", "1") + Entry ("OpenExplorerWindowAfterMount", "0") + Entry ("PreserveTimestamps", "1")
            + Entry ("SaveHistory", "0") + Entry ("UseKeyfiles", "0")
            + Entry ("WipeCacheOnClose", "0")),
            home.ReadSettingsFile ("Configuration.xml"));
        EXPECT_EQ (0600u, ModeOf (home.GetSettingsFile ("Configuration.xml")));
        EXPECT_FALSE (PathExists (home.GetSettingsFile ("Default Keyfiles.xml")));
    }

    TEST (UserPreferencesTest, FirstSaveCreatesThePrivateSettingsDirectory)
    {
        SettingsHome home;
        UserPreferences preferences;
        preferences.DefaultKeyfiles.push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (L"/home/u/key one"))));
        // An empty path is written as an empty keyfile element.
        preferences.DefaultKeyfiles.push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath())));
        // The "&" must be escaped in the file.
        preferences.DefaultKeyfiles.push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (L"token://slot/1/file/a&b"))));
        preferences.Save();

        // The directory that Save creates is open to the owner only, and each file is 0600.
        EXPECT_EQ (0700u, ModeOf (home.GetSettingsDirectory()));
        EXPECT_EQ (0600u, ModeOf (home.GetSettingsFile ("Configuration.xml")));
        EXPECT_EQ (0600u, ModeOf (home.GetSettingsFile ("Default Keyfiles.xml")));
        EXPECT_EQ (std::string (Declaration) + "\t<defaultkeyfiles>\n"
            "\t\t<keyfile>/home/u/key one</keyfile>\n"
            "\t\t<keyfile/>\n"
            "\t\t<keyfile>token://slot/1/file/a&amp;b</keyfile>\n"
            "\t</defaultkeyfiles>\n</Varnholde>\n", home.ReadSettingsFile ("Default Keyfiles.xml"));

        // Without default keyfiles the file goes; a second time there is
        // nothing to remove.
        preferences.DefaultKeyfiles.clear();
        preferences.Save();
        EXPECT_FALSE (PathExists (home.GetSettingsFile ("Default Keyfiles.xml")));
        // Saving again with no keyfiles finds no file to remove, and that must not throw.
        EXPECT_NO_THROW (preferences.Save());
    }

    TEST (UserPreferencesTest, EveryValueWrittenReadsBack)
    {
        struct Case
        {
            bool FlipFlags;
            VolumeProtection::Enum Protection;
            int32 MaxVolumeIdleTime;
            uint64 LastSelectedSlotNumber;
            const wchar_t* Text;
        };
        // Text serves as the filesystem options, as the tail of the token library path and as the
        // first keyfile's path. The cases cover markup that would close the element and add a
        // UseKeyfiles key if it were not escaped, surrounding blanks with non-ASCII characters and
        // carriage returns, text that already looks escaped and must not be decoded twice, and
        // slot and idle values at their bounds.
        const Case cases[] =
        {
            { false, VolumeProtection::None, 60, 0, L"" },
            { true, VolumeProtection::ReadOnly, -1, 1, L"ro,noatime" },
            { false, VolumeProtection::ReadOnly, INT32_MIN, 64, L"<\"&>' </config><config key=\"UseKeyfiles\">1</config>" },
            { true, VolumeProtection::None, INT32_MAX, UINT64_MAX, L" \t\n leading and trailing blanks, caf\u00e9 \u20ac \r\n\r" },
            { false, VolumeProtection::None, 0, UINT64_MAX - 1, L"&amp; &lt; \\n" }
        };

        for (const Case& c : cases)
        {
            SettingsHome home;
            UserPreferences written;
            if (c.FlipFlags)
                FlipEveryFlag (written);
            written.MountOptionDefaults.Protection = c.Protection;
            written.MaxVolumeIdleTime = c.MaxVolumeIdleTime;
            written.LastSelectedSlotNumber = c.LastSelectedSlotNumber;
            written.MountOptionDefaults.FilesystemOptions = c.Text;
            written.SecurityTokenLibrary = FilesystemPath (std::wstring (L"/usr/lib/") + c.Text);
            written.DefaultKeyfiles.push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (c.Text))));
            written.DefaultKeyfiles.push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (L"/second"))));
            written.Save();

            // A record that starts from values unlike the written ones.
            UserPreferences read;
            // The record loaded into starts from the opposite flags and from different values, so
            // any field that Load left alone would not match.
            if (!c.FlipFlags)
                FlipEveryFlag (read);
            read.MountOptionDefaults.Protection = c.Protection == VolumeProtection::None ? VolumeProtection::ReadOnly : VolumeProtection::None;
            read.MaxVolumeIdleTime = 12345;
            read.LastSelectedSlotNumber = 777;
            read.MountOptionDefaults.FilesystemOptions = L"before";
            read.SecurityTokenLibrary = FilesystemPath (L"before");
            ASSERT_NO_THROW (read.Load()) << c.MaxVolumeIdleTime;

            // WrittenFields leaves out place 29, the idle time, which Save does not write. Each
            // case's MaxVolumeIdleTime is therefore compared nowhere and only labels failures.
            EXPECT_EQ (WrittenFields (written), WrittenFields (read)) << c.MaxVolumeIdleTime;
        }
    }

    namespace
    {
        // Every key with a value unlike its default, in the order Save writes
        // them, with the field each key reaches (its place in StoredFields).
        struct StoredKey
        {
            const char* Key;
            const char* Text;
            size_t Field;
        };
        // For example, "MountVolumesReadOnly" reaches place 26, protection. "18446744073709551615"
        // is UINT64_MAX and "-2147483648" is INT32_MIN.
        const StoredKey EveryStoredKey[] =
        {
            { "BackgroundTaskEnabled", "0", 0 }, { "BackgroundTaskMenuDismountItemsEnabled", "0", 1 },
            { "BackgroundTaskMenuMountItemsEnabled", "0", 2 }, { "BackgroundTaskMenuOpenItemsEnabled", "0", 3 },
            { "CachePasswords", "1", 4 }, { "CloseBackgroundTaskOnNoVolumes", "0", 5 }, { "CloseExplorerWindowsOnDismount", "0", 6 },
            { "CloseSecurityTokenSessionsAfterMount", "1", 7 }, { "DisableKernelEncryptionModeWarning", "1", 8 },
            { "DismountOnInactivity", "1", 9 }, { "DismountOnLogOff", "0", 10 }, { "DismountOnPowerSaving", "1", 11 },
            { "DismountOnScreenSaver", "1", 12 }, { "FilesystemOptions", "ro,noatime", 27 }, { "ForceAutoDismount", "0", 13 },
            { "LastSelectedSlotNumber", "18446744073709551615", 28 }, { "MaxVolumeIdleTime", "-2147483648", 29 },
            { "MountDevicesOnLogon", "1", 14 }, { "MountFavoritesOnLogon", "1", 15 }, { "MountVolumesReadOnly", "1", 26 },
            { "MountVolumesRemovable", "1", 16 }, { "NoHardwareCrypto", "0", 17 }, { "NoKernelCrypto", "0", 18 },
            { "OpenExplorerWindowAfterMount", "1", 19 }, { "PreserveTimestamps", "0", 20 }, { "SaveHistory", "1", 21 },
            { "SecurityTokenLibrary", "/usr/lib/softhsm/libsofthsm2.so", 30 }, { "StartOnLogon", "1", 22 },
            { "UseKeyfiles", "1", 23 }, { "WipeCacheOnAutoDismount", "0", 24 }, { "WipeCacheOnClose", "1", 25 }
        };
    }

    TEST (UserPreferencesTest, AFileOfEveryKeyLoadsAndSavesWhatThisProgramUses)
    {
        std::string entries;
        std::string writtenEntries;
        for (const StoredKey& k : EveryStoredKey)
        {
            entries += Entry (k.Key, k.Text);
            // Only keys of written places are expected back after Save, in the same order; the
            // others are dropped.
            if (!IsUnwrittenField (k.Field))
                writtenEntries += Entry (k.Key, k.Text);
        }
        const std::string file = Configuration (entries);

        SettingsHome home;
        home.WriteSettingsFile ("Configuration.xml", file);
        UserPreferences preferences;
        preferences.Load();

        EXPECT_EQ (VolumeProtection::ReadOnly, preferences.MountOptionDefaults.Protection);
        EXPECT_EQ (L"ro,noatime", preferences.MountOptionDefaults.FilesystemOptions);
        EXPECT_EQ (UINT64_MAX, preferences.LastSelectedSlotNumber);
        // INT32_MIN is read here, even though the idle time is not written back below.
        EXPECT_EQ (INT32_MIN, preferences.MaxVolumeIdleTime);
        EXPECT_EQ (L"/usr/lib/softhsm/libsofthsm2.so", std::wstring (preferences.SecurityTokenLibrary));

        preferences.Save();
        EXPECT_EQ (Configuration (writtenEntries), home.ReadSettingsFile ("Configuration.xml"));
    }

    TEST (UserPreferencesTest, EachKeyReachesItsOwnField)
    {
        SettingsHome home;
        // The baseline comes from a file with no keys, so numbers and texts already hold the
        // values that an absent key leaves.
        home.WriteSettingsFile ("Configuration.xml", Configuration (""));
        UserPreferences empty;
        empty.Load();
        const std::vector<std::wstring> unchanged = StoredFields (empty);

        for (const StoredKey& k : EveryStoredKey)
        {
            // Each key is written alone, and the only place that differs must be the one named for
            // it.
            home.WriteSettingsFile ("Configuration.xml", Configuration (Entry (k.Key, k.Text)));
            UserPreferences preferences;
            preferences.Load();
            const std::vector<std::wstring> fields = StoredFields (preferences);

            ASSERT_EQ (unchanged.size(), fields.size());
            for (size_t i = 0; i < fields.size(); ++i)
            {
                if (i == k.Field)
                    EXPECT_NE (unchanged[i], fields[i]) << k.Key;
                else
                    EXPECT_EQ (unchanged[i], fields[i]) << k.Key << " changed field " << i;
            }
        }
    }

    TEST (UserPreferencesTest, CommandLineSwitchesAreNeverStored)
    {
        SettingsHome home;
        UserPreferences written;
        written.NonInteractive = true;
        written.Verbose = true;
        written.Save();
        // Neither switch name appears anywhere in the saved file.
        EXPECT_EQ (std::string::npos, home.ReadSettingsFile ("Configuration.xml").find ("NonInteractive"));
        EXPECT_EQ (std::string::npos, home.ReadSettingsFile ("Configuration.xml").find ("Verbose"));

        UserPreferences read;
        read.Load();
        EXPECT_FALSE (read.NonInteractive);
        EXPECT_FALSE (read.Verbose);
    }

    TEST (UserPreferencesTest, AbsentKeysKeepFlagsAndClearNumbersAndTexts)
    {
        SettingsHome home;
        // An unknown key is ignored. Flags and protection that are absent from the file keep what
        // the record held, while numbers and texts are reset.
        home.WriteSettingsFile ("Configuration.xml", Configuration (Entry ("UseKeyfiles", "1") + Entry ("Unknown", "1")));

        UserPreferences defaults;
        UserPreferences read;
        FlipEveryFlag (read);
        // Starts false so that the file's "1" visibly sets it.
        read.UseKeyfiles = false;
        read.MountOptionDefaults.Protection = VolumeProtection::ReadOnly;
        read.MountOptionDefaults.FilesystemOptions = L"sync";
        read.SecurityTokenLibrary = FilesystemPath (L"/lib/token.so");
        const UserPreferences before (read);
        read.Load();

        EXPECT_TRUE (read.UseKeyfiles);
        // Put back so that the comparison below covers only the other fields.
        read.UseKeyfiles = before.UseKeyfiles;
        EXPECT_EQ (0u, read.LastSelectedSlotNumber);
        EXPECT_EQ (0, read.MaxVolumeIdleTime);
        EXPECT_TRUE (read.MountOptionDefaults.FilesystemOptions.empty());
        EXPECT_EQ (FilesystemPath(), read.SecurityTokenLibrary);

        // Everything else as it was.
        std::vector<std::wstring> expected = StoredFields (before);
        std::vector<std::wstring> actual = StoredFields (read);
        // Places 27 to 30, the texts and numbers checked above, are cut from both vectors before
        // they are compared.
        expected.erase (expected.begin() + 27, expected.begin() + 31);
        actual.erase (actual.begin() + 27, actual.begin() + 31);
        EXPECT_EQ (expected, actual);
    }

    TEST (UserPreferencesTest, FlagsTakeOnlyZeroAndOne)
    {
        struct Case { const char* Text; bool Expected; };
        const Case cases[] = { { "1", true }, { "0", false }, { "true", true }, { "yes", true }, { " 1", true }, { "", true }, { "10", true } };

        for (const Case& c : cases)
        {
            SettingsHome home;
            // The first "0" entry sets the flag false, so the later entry for the same key
            // decides. Every text except "0" gives true here.
            home.WriteSettingsFile ("Configuration.xml", Configuration (Entry ("ForceAutoDismount", "0") + Entry ("ForceAutoDismount", c.Text)
                + Entry ("MountVolumesReadOnly", c.Text)));
            UserPreferences read;
            read.MountOptionDefaults.Protection = VolumeProtection::HiddenVolumeReadOnly;
            read.Load();
            EXPECT_EQ (c.Expected, read.ForceAutoDismount) << c.Text;

            const std::string text = c.Text;
            // For MountVolumesReadOnly only "1" and "0" change the protection; any other text
            // leaves the HiddenVolumeReadOnly it started with.
            VolumeProtection::Enum expected = text == "1" ? VolumeProtection::ReadOnly
                : (text == "0" ? VolumeProtection::None : VolumeProtection::HiddenVolumeReadOnly);
            EXPECT_EQ (expected, read.MountOptionDefaults.Protection) << c.Text;
        }
    }

    TEST (UserPreferencesTest, NumbersThatDoNotFitFailTheLoad)
    {
        struct Case { const char* Key; const char* Text; };
        // Non-numbers and values one past each bound: 2147483648 is INT32_MAX + 1, -2147483649 is
        // INT32_MIN - 1 and 18446744073709551616 is UINT64_MAX + 1. A negative slot number fails
        // too.
        const Case cases[] =
        {
            { "MaxVolumeIdleTime", "abc" },
            { "MaxVolumeIdleTime", "2147483648" },
            { "MaxVolumeIdleTime", "-2147483649" },
            { "LastSelectedSlotNumber", "-1" },
            { "LastSelectedSlotNumber", "18446744073709551616" },
            { "LastSelectedSlotNumber", "x1" }
        };

        for (const Case& c : cases)
        {
            SettingsHome home;
            home.WriteSettingsFile ("Configuration.xml", Configuration (Entry (c.Key, c.Text)));
            SCOPED_TRACE (std::string (c.Key) + " " + c.Text);
            EXPECT_THROW_EXACTLY (UserPreferences().Load(), ParameterIncorrect);
        }
    }

    TEST (UserPreferencesTest, NegativeIdleTimeReadsBack)
    {
        SettingsHome home;
        // The UseKeyfiles entry after the negative value shows that the load went on past it.
        home.WriteSettingsFile ("Configuration.xml", Configuration (Entry ("MaxVolumeIdleTime", "-1") + Entry ("UseKeyfiles", "1")));
        UserPreferences read;
        ASSERT_NO_THROW (read.Load());
        EXPECT_EQ (-1, read.MaxVolumeIdleTime);
        EXPECT_TRUE (read.UseKeyfiles);
    }

    TEST (UserPreferencesTest, LoadedKeyfilesAreAppendedInDocumentOrder)
    {
        SettingsHome home;
        // The entity is decoded, and the blanks around "/b" are kept.
        home.WriteSettingsFile ("Default Keyfiles.xml", std::string (Declaration)
            + "\t<defaultkeyfiles>\n\t\t<keyfile> /b </keyfile>\n\t\t<keyfile>/c&lt;</keyfile>\n\t</defaultkeyfiles>\n</Varnholde>\n");

        UserPreferences read;
        SharedPtr<Keyfile> existing (new Keyfile (FilesystemPath (L"/a")));
        // A keyfile already in the list stays first, and the loaded ones go after it.
        read.DefaultKeyfiles.push_back (existing);
        read.Load();

        EXPECT_EQ ((std::vector<std::wstring> { L"/a", L" /b ", L"/c<" }), KeyfilePaths (read));

        // A copy shares the keyfile objects.
        const UserPreferences copy (read);
        EXPECT_EQ (existing.get(), copy.DefaultKeyfiles.front().get());
    }

    TEST (UserPreferencesTest, MissingFilesChangeNothingAndCreateNothing)
    {
        SettingsHome home;
        UserPreferences read;
        read.MaxVolumeIdleTime = 5;
        // With no file, the value set beforehand stays and no directory appears.
        read.Load();
        EXPECT_EQ (5, read.MaxVolumeIdleTime);
        EXPECT_TRUE (read.DefaultKeyfiles.empty());
        EXPECT_FALSE (PathExists (home.GetSettingsDirectory()));

        // A directory where a file is expected is skipped too.
        ASSERT_EQ (0, mkdir (home.GetSettingsDirectory().c_str(), 0700));
        // A directory where the file would be is skipped rather than failing the load.
        ASSERT_EQ (0, mkdir (home.GetSettingsFile ("Configuration.xml").c_str(), 0700));
        read.Load();
        EXPECT_EQ (5, read.MaxVolumeIdleTime);
    }

    TEST (UserPreferencesTest, MalformedDocumentFailsTheLoad)
    {
        SettingsHome home;
        // An element is left open after the root has closed.
        home.WriteSettingsFile ("Configuration.xml", Configuration (Entry ("UseKeyfiles", "1")) + "<config key=\"SaveHistory\">1");
        EXPECT_THROW_EXACTLY (UserPreferences().Load(), ParameterIncorrect);
    }
}
