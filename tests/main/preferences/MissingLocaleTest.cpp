#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "main/texts/LanguageStrings.h"
#include "main/texts/StringFormatter.h"
#include "main/preferences/UserPreferences.h"
#include "tests/main/preferences/SettingsHome.h"

namespace Varnholde
{
    // CTest runs these under a locale that no machine has: the C library
    // stays in the "C" locale, and the texts, the formatter and the settings
    // files must work all the same (they hold UTF-8 whatever the locale).
    TEST (MissingLocaleTest, TextsFormatterAndSettingsWork)
    {
        ASSERT_EQ (nullptr, std::setlocale (LC_ALL, "")) << "LC_ALL=" << (std::getenv ("LC_ALL") ? std::getenv ("LC_ALL") : "");

        LanguageStrings strings;
        strings.Load();
        EXPECT_EQ (L"Incorrect password or not a Varnholde volume.", strings["PASSWORD_WRONG"]);
        EXPECT_EQ (L"The volume \"/a.img\" is already mounted.", wxString (StringFormatter (strings["VOLUME_ALREADY_MOUNTED"], "/a.img")));

        SettingsHome home;
        UserPreferences written;
        written.MountOptionDefaults.FilesystemOptions = L"caf\u00e9=\u20ac";
        written.LastSelectedSlotNumber = UINT64_MAX - 1;
        written.DefaultKeyfiles.push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (L"/home/u/key"))));
        written.Save();

        UserPreferences read;
        read.Load();
        EXPECT_EQ (L"caf\u00e9=\u20ac", read.MountOptionDefaults.FilesystemOptions);
        EXPECT_EQ (UINT64_MAX - 1, read.LastSelectedSlotNumber);
        ASSERT_EQ (1u, read.DefaultKeyfiles.size());
        EXPECT_EQ (L"/home/u/key", std::wstring (read.DefaultKeyfiles.front()->GetPath()));
    }
}
