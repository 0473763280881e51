/*
 * Holds the user's settings, loads them from two XML files in the settings directory and writes
 * them back. Load reads every config element into a key-to-text map, then feeds each known key to
 * the ReadValue overload that matches the field's type. Save writes the same keys through
 * AddConfigEntry, so the two key lists must stay in step. Default keyfiles live in a separate file
 * with one element per path, and that file is deleted when the list is empty.
 */
#include "main/UserPreferences.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>

#include "main/Application.h"
#include "main/XmlParser.h"
#include "main/XmlWriter.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    namespace
    {
        const wxChar* const ConfigurationFileName = L"Configuration.xml";
        const wxChar* const DefaultKeyfilesFileName = L"Default Keyfiles.xml";
    }

    // These are the values used when no configuration file exists. Fields not listed here, such as
    // MountOptionDefaults, SecurityTokenLibrary and DefaultKeyfiles, start from their own
    // constructors.
    UserPreferences::UserPreferences ()
        : BackgroundTaskEnabled (true),
          BackgroundTaskMenuDismountItemsEnabled (true),
          BackgroundTaskMenuMountItemsEnabled (true),
          BackgroundTaskMenuOpenItemsEnabled (true),
          CloseBackgroundTaskOnNoVolumes (true),
          CloseExplorerWindowsOnDismount (true),
          CloseSecurityTokenSessionsAfterMount (false),
          DisableKernelEncryptionModeWarning (false),
          DismountOnInactivity (false),
          DismountOnLogOff (true),
          DismountOnPowerSaving (false),
          DismountOnScreenSaver (false),
          ForceAutoDismount (true),
          LastSelectedSlotNumber (0),
          MaxVolumeIdleTime (60),
          MountDevicesOnLogon (false),
          MountFavoritesOnLogon (false),
          NonInteractive (false),
          OpenExplorerWindowAfterMount (false),
          SaveHistory (false),
          StartOnLogon (false),
          UseKeyfiles (false),
          Verbose (false),
          WipeCacheOnAutoDismount (true),
          WipeCacheOnClose (false)
    {
    }

    void UserPreferences::AddConfigEntry (XmlNodeList& configEntries, const wxString& key, bool value)
    {
        // Booleans are stored as the text "1" or "0", the only two texts the bool ReadValue
        // accepts.
        AddConfigEntry (configEntries, key, wxString (value ? L"1" : L"0"));
    }

    void UserPreferences::AddConfigEntry (XmlNodeList& configEntries, const wxString& key, const wxString& value)
    {
        // Empty texts are not written, for example an empty FilesystemOptions. On Load an absent
        // key reads as empty text again, so the value round-trips.
        if (value.empty())
            return;

        // Each entry is a config element whose text is the value and whose key attribute names the
        // setting.
        XmlNode entry (L"config", value);
        entry.AttributeMap[L"key"] = key;
        configEntries.push_back (entry);
    }

    void UserPreferences::Load ()
    {
        // No directory is created while loading; if the file is missing, every field keeps its
        // current value.
        const FilePath configurationPath = Application::GetSettingsFilePath (ConfigurationFileName);
        if (configurationPath.IsFile())
        {
            std::map<wxString, wxString> entries;
            for (const XmlNode& node : XmlParser (configurationPath).GetNodes (L"config"))
            {
                auto key = node.AttributeMap.find (L"key");
                // An element without a key attribute is stored under the empty key. When a key
                // repeats, the last element wins.
                entries[key != node.AttributeMap.end() ? key->second : wxString()] = node.Text;
            }

            // An absent key reads as the empty text.
            auto text = [&entries] (const wxChar* key) { return entries[key]; };

            // For boolean fields, any text other than "0" or "1", including an absent key, leaves
            // the field as it was.
            ReadValue (text (L"BackgroundTaskEnabled"), BackgroundTaskEnabled);
            ReadValue (text (L"BackgroundTaskMenuDismountItemsEnabled"), BackgroundTaskMenuDismountItemsEnabled);
            ReadValue (text (L"BackgroundTaskMenuMountItemsEnabled"), BackgroundTaskMenuMountItemsEnabled);
            ReadValue (text (L"BackgroundTaskMenuOpenItemsEnabled"), BackgroundTaskMenuOpenItemsEnabled);
            ReadValue (text (L"CachePasswords"), MountOptionDefaults.CachePassword);
            ReadValue (text (L"CloseBackgroundTaskOnNoVolumes"), CloseBackgroundTaskOnNoVolumes);
            ReadValue (text (L"CloseExplorerWindowsOnDismount"), CloseExplorerWindowsOnDismount);
            ReadValue (text (L"CloseSecurityTokenSessionsAfterMount"), CloseSecurityTokenSessionsAfterMount);
            ReadValue (text (L"DisableKernelEncryptionModeWarning"), DisableKernelEncryptionModeWarning);
            ReadValue (text (L"DismountOnInactivity"), DismountOnInactivity);
            ReadValue (text (L"DismountOnLogOff"), DismountOnLogOff);
            ReadValue (text (L"DismountOnPowerSaving"), DismountOnPowerSaving);
            ReadValue (text (L"DismountOnScreenSaver"), DismountOnScreenSaver);
            // FilesystemOptions is assigned directly, so an absent key clears it.
            MountOptionDefaults.FilesystemOptions = text (L"FilesystemOptions").ToStdWstring();
            ReadValue (text (L"ForceAutoDismount"), ForceAutoDismount);
            // The overload is chosen by the field's type. An absent key gives empty text, which
            // the number readers turn into 0.
            ReadValue (text (L"LastSelectedSlotNumber"), LastSelectedSlotNumber);
            ReadValue (text (L"MaxVolumeIdleTime"), MaxVolumeIdleTime);
            ReadValue (text (L"MountDevicesOnLogon"), MountDevicesOnLogon);
            ReadValue (text (L"MountFavoritesOnLogon"), MountFavoritesOnLogon);

            // readOnly starts from the current protection so an invalid text has a value to leave
            // unchanged. Protection is replaced only for "0" (None) or "1" (ReadOnly); any other
            // text keeps the current protection.
            bool readOnly = MountOptionDefaults.Protection == VolumeProtection::ReadOnly;
            const wxString readOnlyText = text (L"MountVolumesReadOnly");
            ReadValue (readOnlyText, readOnly);
            if (readOnlyText == L"0" || readOnlyText == L"1")
                MountOptionDefaults.Protection = readOnly ? VolumeProtection::ReadOnly : VolumeProtection::None;

            ReadValue (text (L"MountVolumesRemovable"), MountOptionDefaults.Removable);
            ReadValue (text (L"NoHardwareCrypto"), MountOptionDefaults.NoHardwareCrypto);
            ReadValue (text (L"NoKernelCrypto"), MountOptionDefaults.NoKernelCrypto);
            ReadValue (text (L"OpenExplorerWindowAfterMount"), OpenExplorerWindowAfterMount);
            ReadValue (text (L"PreserveTimestamps"), MountOptionDefaults.PreserveTimestamps);
            ReadValue (text (L"SaveHistory"), SaveHistory);
            // This goes through the FilesystemPath overload, so an absent key sets an empty path.
            ReadValue (text (L"SecurityTokenLibrary"), SecurityTokenLibrary);
            ReadValue (text (L"StartOnLogon"), StartOnLogon);
            ReadValue (text (L"UseKeyfiles"), UseKeyfiles);
            ReadValue (text (L"WipeCacheOnAutoDismount"), WipeCacheOnAutoDismount);
            ReadValue (text (L"WipeCacheOnClose"), WipeCacheOnClose);
        }

        const FilePath keyfilesPath = Application::GetSettingsFilePath (DefaultKeyfilesFileName);
        if (keyfilesPath.IsFile())
        {
            // Each keyfile element's text becomes one path, appended to whatever DefaultKeyfiles
            // already holds.
            for (const XmlNode& node : XmlParser (keyfilesPath).GetNodes (L"keyfile"))
                DefaultKeyfiles.push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (node.Text.ToStdWstring()))));
        }
    }

    void UserPreferences::ReadValue (const wxString& text, bool& value)
    {
        if (text == L"0")
            value = false;
        else if (text == L"1")
            value = true;
    }

    // Both number readers take what Save writes, over the whole range of the
    // field: leading blanks, a "-" for the signed one, decimal digits; any
    // text after the digits is ignored. No digits or a value out of range is
    // ParameterIncorrect.
    void UserPreferences::ReadValue (const wxString& text, int32& value)
    {
        // Empty text gives 0 rather than an error.
        if (text.empty())
        {
            value = 0;
            return;
        }

        const std::wstring digits = text.ToStdWstring();
        wchar_t* end;
        // errno is cleared because wcstoll sets ERANGE only on overflow and leaves it untouched
        // otherwise.
        errno = 0;
        long long number = std::wcstoll (digits.c_str(), &end, 10);
        // For example, "2147483648" fits a long long but exceeds the int32 maximum, so it is
        // refused. " -5x" gives -5.
        if (end == digits.c_str() || errno == ERANGE
            || number < std::numeric_limits<int32>::min() || number > std::numeric_limits<int32>::max())
        {
            throw ParameterIncorrect (SRC_POS);
        }
        value = static_cast<int32> (number);
    }

    void UserPreferences::ReadValue (const wxString& text, uint64& value)
    {
        if (text.empty())
        {
            value = 0;
            return;
        }

        const std::wstring digits = text.ToStdWstring();
        // wcstoull would accept a leading "-" and wrap the value, so a minus after the leading
        // spaces is refused first. An all-space text has no digits and is refused too.
        const size_t firstDigit = digits.find_first_not_of (L' ');
        if (firstDigit == std::wstring::npos || digits[firstDigit] == L'-')
            throw ParameterIncorrect (SRC_POS);

        wchar_t* end;
        errno = 0;
        unsigned long long number = std::wcstoull (digits.c_str(), &end, 10);
        if (end == digits.c_str() || errno == ERANGE)
            throw ParameterIncorrect (SRC_POS);
        value = number;
    }

    void UserPreferences::ReadValue (const wxString& text, FilesystemPath& value)
    {
        // The text is taken as a path unchanged; empty text gives an empty path.
        value = FilesystemPath (text.ToStdWstring());
    }

    void UserPreferences::Save () const
    {
        XmlNodeList configEntries;
        AddConfigEntry (configEntries, L"BackgroundTaskEnabled", BackgroundTaskEnabled);
        AddConfigEntry (configEntries, L"BackgroundTaskMenuDismountItemsEnabled", BackgroundTaskMenuDismountItemsEnabled);
        AddConfigEntry (configEntries, L"BackgroundTaskMenuMountItemsEnabled", BackgroundTaskMenuMountItemsEnabled);
        AddConfigEntry (configEntries, L"BackgroundTaskMenuOpenItemsEnabled", BackgroundTaskMenuOpenItemsEnabled);
        AddConfigEntry (configEntries, L"CachePasswords", MountOptionDefaults.CachePassword);
        AddConfigEntry (configEntries, L"CloseBackgroundTaskOnNoVolumes", CloseBackgroundTaskOnNoVolumes);
        AddConfigEntry (configEntries, L"CloseExplorerWindowsOnDismount", CloseExplorerWindowsOnDismount);
        AddConfigEntry (configEntries, L"CloseSecurityTokenSessionsAfterMount", CloseSecurityTokenSessionsAfterMount);
        AddConfigEntry (configEntries, L"DisableKernelEncryptionModeWarning", DisableKernelEncryptionModeWarning);
        AddConfigEntry (configEntries, L"DismountOnInactivity", DismountOnInactivity);
        AddConfigEntry (configEntries, L"DismountOnLogOff", DismountOnLogOff);
        AddConfigEntry (configEntries, L"DismountOnPowerSaving", DismountOnPowerSaving);
        AddConfigEntry (configEntries, L"DismountOnScreenSaver", DismountOnScreenSaver);
        AddConfigEntry (configEntries, L"FilesystemOptions", wxString (MountOptionDefaults.FilesystemOptions));
        AddConfigEntry (configEntries, L"ForceAutoDismount", ForceAutoDismount);
        // Numbers are written in decimal and read back through the ReadValue overload of the
        // field's type.
        AddConfigEntry (configEntries, L"LastSelectedSlotNumber", wxString (StringConverter::FromNumber (LastSelectedSlotNumber)));
        AddConfigEntry (configEntries, L"MaxVolumeIdleTime", wxString (StringConverter::FromNumber (MaxVolumeIdleTime)));
        AddConfigEntry (configEntries, L"MountDevicesOnLogon", MountDevicesOnLogon);
        AddConfigEntry (configEntries, L"MountFavoritesOnLogon", MountFavoritesOnLogon);
        // Only ReadOnly saves "1". Any other protection saves "0", which Load turns into None.
        AddConfigEntry (configEntries, L"MountVolumesReadOnly", MountOptionDefaults.Protection == VolumeProtection::ReadOnly);
        AddConfigEntry (configEntries, L"MountVolumesRemovable", MountOptionDefaults.Removable);
        AddConfigEntry (configEntries, L"NoHardwareCrypto", MountOptionDefaults.NoHardwareCrypto);
        AddConfigEntry (configEntries, L"NoKernelCrypto", MountOptionDefaults.NoKernelCrypto);
        AddConfigEntry (configEntries, L"OpenExplorerWindowAfterMount", OpenExplorerWindowAfterMount);
        AddConfigEntry (configEntries, L"PreserveTimestamps", MountOptionDefaults.PreserveTimestamps);
        AddConfigEntry (configEntries, L"SaveHistory", SaveHistory);
        AddConfigEntry (configEntries, L"SecurityTokenLibrary", wxString (std::wstring (SecurityTokenLibrary)));
        AddConfigEntry (configEntries, L"StartOnLogon", StartOnLogon);
        AddConfigEntry (configEntries, L"UseKeyfiles", UseKeyfiles);
        AddConfigEntry (configEntries, L"WipeCacheOnAutoDismount", WipeCacheOnAutoDismount);
        AddConfigEntry (configEntries, L"WipeCacheOnClose", WipeCacheOnClose);

        // The true argument creates the settings directory if it is missing.
        XmlWriter configurationWriter (Application::GetSettingsFilePath (ConfigurationFileName, true));
        configurationWriter.WriteElement (XmlNode (L"configuration", configEntries));
        configurationWriter.Close();

        const FilePath keyfilesPath = Application::GetSettingsFilePath (DefaultKeyfilesFileName, true);
        // Deleting the old file keeps Load from bringing back keyfiles that were removed.
        if (DefaultKeyfiles.empty())
        {
            if (keyfilesPath.IsFile())
                keyfilesPath.Delete();
            return;
        }

        XmlNodeList keyfileEntries;
        for (const SharedPtr<Keyfile>& keyfile : DefaultKeyfiles)
            keyfileEntries.push_back (XmlNode (L"keyfile", wxString (std::wstring (keyfile->GetPath()))));

        XmlWriter keyfilesWriter (keyfilesPath);
        keyfilesWriter.WriteElement (XmlNode (L"defaultkeyfiles", keyfileEntries));
        keyfilesWriter.Close();
    }
}
