/*
 * Keeps the user's settings in two XML files of the settings directory: a flat list of "config"
 * entries, each with a key attribute, and a list of default keyfiles. One table, ForEachSetting,
 * drives three passes over the same fields. The constructor sets the defaults, Load reads each
 * key's text into its field through the ReadValue overload for that field's type, and Save turns
 * each field into text with ToText. Load overwrites fields one by one, so it relies on the
 * constructor's defaults being in place first. Save rewrites the configuration file, and it
 * deletes the keyfiles file when the list is empty.
 */
#include "main/preferences/UserPreferences.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "main/application/Application.h"
#include "main/xml/XmlNode.h"
#include "main/xml/XmlParser.h"
#include "main/xml/XmlWriter.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    namespace
    {
        // These names locate the files and also serve as the subject of the error NamedIfDamaged
        // raises.
        const wxChar* const ConfigurationFileName = L"Configuration.xml";
        const wxChar* const DefaultKeyfilesFileName = L"Default Keyfiles.xml";

        // Reads one settings file; a malformed one fails as it did, with
        // the file's name as subject, so that the user is told which.
        template <class Reading>
        void NamedIfDamaged (const wxChar* fileName, const Reading& read)
        {
            try
            {
                read();
            }
            catch (const ParameterIncorrect& e)
            {
                // Only ParameterIncorrect gets the file name; any other exception from the read
                // passes through unchanged.
                throw ParameterIncorrect (e.what(), fileName);
            }
        }

        // The default of a mount option is the one MountOptions gives.
        struct MountOptionsDefault { };

        // Every stored setting as (key, field, default), in the order of the
        // file. A new setting is a row here and, for a field of a new type, a
        // ReadValue and a ToText. The file keeps "read-only" as a flag of its
        // own, which the protection of the mount options stands for.
        template <class Preferences, class Visit>
        void ForEachSetting (Preferences& p, Visit visit)
        {
            auto& mount = p.MountOptionDefaults;
            // A tag value: the SetDefault overload for it does nothing, so these fields keep what
            // MountOptions set at construction.
            const MountOptionsDefault ofMountOptions;

            visit (L"BackgroundTaskEnabled", p.BackgroundTaskEnabled, true);
            visit (L"BackgroundTaskMenuDismountItemsEnabled", p.BackgroundTaskMenuDismountItemsEnabled, true);
            visit (L"BackgroundTaskMenuMountItemsEnabled", p.BackgroundTaskMenuMountItemsEnabled, true);
            visit (L"BackgroundTaskMenuOpenItemsEnabled", p.BackgroundTaskMenuOpenItemsEnabled, true);
            visit (L"CachePasswords", mount.CachePassword, ofMountOptions);
            visit (L"CloseBackgroundTaskOnNoVolumes", p.CloseBackgroundTaskOnNoVolumes, true);
            visit (L"CloseExplorerWindowsOnDismount", p.CloseExplorerWindowsOnDismount, true);
            visit (L"CloseSecurityTokenSessionsAfterMount", p.CloseSecurityTokenSessionsAfterMount, false);
            visit (L"DisableKernelEncryptionModeWarning", p.DisableKernelEncryptionModeWarning, false);
            visit (L"DismountOnInactivity", p.DismountOnInactivity, false);
            visit (L"DismountOnLogOff", p.DismountOnLogOff, true);
            visit (L"DismountOnPowerSaving", p.DismountOnPowerSaving, false);
            visit (L"DismountOnScreenSaver", p.DismountOnScreenSaver, false);
            visit (L"FilesystemOptions", mount.FilesystemOptions, ofMountOptions);
            visit (L"ForceAutoDismount", p.ForceAutoDismount, true);
            visit (L"LastSelectedSlotNumber", p.LastSelectedSlotNumber, uint64 (0));
            visit (L"MaxVolumeIdleTime", p.MaxVolumeIdleTime, int32 (60));
            visit (L"MountDevicesOnLogon", p.MountDevicesOnLogon, false);
            visit (L"MountFavoritesOnLogon", p.MountFavoritesOnLogon, false);
            // The file's read-only flag is stored in the protection field, through the
            // VolumeProtection overloads of ReadValue and ToText.
            visit (L"MountVolumesReadOnly", mount.Protection, ofMountOptions);
            visit (L"MountVolumesRemovable", mount.Removable, ofMountOptions);
            visit (L"NoHardwareCrypto", mount.NoHardwareCrypto, ofMountOptions);
            visit (L"NoKernelCrypto", mount.NoKernelCrypto, ofMountOptions);
            visit (L"OpenExplorerWindowAfterMount", p.OpenExplorerWindowAfterMount, false);
            visit (L"PreserveTimestamps", mount.PreserveTimestamps, ofMountOptions);
            visit (L"SaveHistory", p.SaveHistory, false);
            visit (L"SecurityTokenLibrary", p.SecurityTokenLibrary, FilesystemPath());
            visit (L"StartOnLogon", p.StartOnLogon, false);
            visit (L"UseKeyfiles", p.UseKeyfiles, false);
            visit (L"WipeCacheOnAutoDismount", p.WipeCacheOnAutoDismount, true);
            visit (L"WipeCacheOnClose", p.WipeCacheOnClose, false);
        }

        // Settings of a tray, a background task's auto-dismount, log-on
        // starts and explorer windows, which this console program does not
        // have: read from an older file, never written.
        bool IsWritten (const std::wstring& key)
        {
            // Built once, on the first call.
            static const std::set<std::wstring> notWritten = {
                L"BackgroundTaskEnabled", L"BackgroundTaskMenuDismountItemsEnabled", L"BackgroundTaskMenuMountItemsEnabled",
                L"BackgroundTaskMenuOpenItemsEnabled", L"CloseBackgroundTaskOnNoVolumes", L"CloseExplorerWindowsOnDismount",
                L"DismountOnInactivity", L"DismountOnLogOff", L"DismountOnPowerSaving", L"DismountOnScreenSaver", L"ForceAutoDismount",
                L"MaxVolumeIdleTime", L"MountDevicesOnLogon", L"MountFavoritesOnLogon", L"StartOnLogon", L"WipeCacheOnAutoDismount"
            };
            return notWritten.count (key) == 0;
        }

        template <class Field, class Default>
        void SetDefault (Field& field, const Default& byDefault)
        {
            field = byDefault;
        }

        // Preferred over the general overload for the tag, so a mount option is never assigned a
        // default here.
        template <class Field>
        void SetDefault (Field&, MountOptionsDefault)
        {
        }

        // "0" and "1" only; any other text leaves the field as it was.
        void ReadValue (const wxString& text, bool& value)
        {
            // Text such as "", "true" or "2" leaves the value alone, so an absent flag keeps its
            // default.
            if (text == L"0")
                value = false;
            else if (text == L"1")
                value = true;
        }

        // As the flag: only "0" and "1" change the protection.
        void ReadValue (const wxString& text, VolumeProtection::Enum& protection)
        {
            // The current protection seeds the flag, so text other than "0" or "1" leaves it
            // untouched; "1" gives ReadOnly and "0" gives None.
            bool readOnly = protection == VolumeProtection::ReadOnly;
            ReadValue (text, readOnly);
            if (text == L"0" || text == L"1")
                protection = readOnly ? VolumeProtection::ReadOnly : VolumeProtection::None;
        }

        // Both number readers take what Save writes, over the whole range of
        // the field: leading blanks, a "-" for the signed one, decimal digits;
        // any text after the digits is ignored. The empty text gives 0; no
        // digits or a value out of range is ParameterIncorrect.
        void ReadValue (const wxString& text, int32& value)
        {
            // An absent key also arrives here as empty text, so a file without MaxVolumeIdleTime
            // sets it to 0, not 60.
            if (text.empty())
            {
                value = 0;
                return;
            }

            const std::wstring digits = text.ToStdWstring();
            wchar_t* end;
            errno = 0;
            // wcstoll skips leading blanks and takes a sign. It parses into long long, so a value
            // like "3000000000" does not fail here but fails the int32 bound check below.
            long long number = std::wcstoll (digits.c_str(), &end, 10);
            // An end pointer still at the start means no digits were read, e.g. for "abc".
            if (end == digits.c_str() || errno == ERANGE
                || number < std::numeric_limits<int32>::min() || number > std::numeric_limits<int32>::max())
            {
                throw ParameterIncorrect (SRC_POS);
            }
            value = static_cast<int32> (number);
        }

        void ReadValue (const wxString& text, uint64& value)
        {
            if (text.empty())
            {
                value = 0;
                return;
            }

            const std::wstring digits = text.ToStdWstring();
            // wcstoull itself would accept "-1" and wrap it to 18446744073709551615, so a leading
            // minus after the blanks is refused first.
            const size_t firstDigit = digits.find_first_not_of (L' ');
            if (firstDigit == std::wstring::npos || digits[firstDigit] == L'-')
                throw ParameterIncorrect (SRC_POS);

            wchar_t* end;
            errno = 0;
            unsigned long long number = std::wcstoull (digits.c_str(), &end, 10);
            // ERANGE reports a value above 18446744073709551615, for which wcstoull returns its
            // maximum.
            if (end == digits.c_str() || errno == ERANGE)
                throw ParameterIncorrect (SRC_POS);
            value = number;
        }

        void ReadValue (const wxString& text, std::wstring& value)
        {
            value = text.ToStdWstring();
        }

        void ReadValue (const wxString& text, FilesystemPath& value)
        {
            value = FilesystemPath (text.ToStdWstring());
        }

        wxString ToText (bool value)
        {
            // Exactly the two texts the bool ReadValue accepts, so a saved flag reads back
            // unchanged.
            return value ? L"1" : L"0";
        }

        wxString ToText (VolumeProtection::Enum protection)
        {
            return ToText (protection == VolumeProtection::ReadOnly);
        }

        wxString ToText (int32 value)
        {
            // Decimal text that the int32 ReadValue reads back over its whole range.
            return StringConverter::FromNumber (value);
        }

        wxString ToText (uint64 value)
        {
            return StringConverter::FromNumber (value);
        }

        wxString ToText (const std::wstring& value)
        {
            return value;
        }

        wxString ToText (const FilesystemPath& value)
        {
            return std::wstring (value);
        }

        // An empty value is left out of the file.
        void AddConfigEntry (XmlNodeList& configEntries, const wxString& key, const wxString& value)
        {
            // On the next Load the missing key reads as empty text again, which gives the same
            // empty string or path.
            if (value.empty())
                return;

            // The value is the element text and the key an attribute, the shape Load looks up.
            XmlNode entry (L"config", value);
            entry.AttributeMap[L"key"] = key;
            configEntries.push_back (entry);
        }
    }

    UserPreferences::UserPreferences ()
        : NonInteractive (false),
          Verbose (false)
    {
        // NonInteractive and Verbose are not in the table, so they are never loaded or saved.
        ForEachSetting (*this, [] (const wxChar*, auto& field, const auto& byDefault) { SetDefault (field, byDefault); });
    }

    void UserPreferences::Load ()
    {
        const FilePath configurationPath = Application::GetSettingsFilePath (ConfigurationFileName);
        if (configurationPath.IsFile())
        {
            // The whole file is gathered into a map first, so the table can then look keys up in
            // its own order.
            NamedIfDamaged (ConfigurationFileName, [this, &configurationPath] {
                std::map<wxString, wxString> entries;
                for (const XmlNode& node : XmlParser (configurationPath).GetNodes (L"config"))
                {
                    auto key = node.AttributeMap.find (L"key");
                    // An entry without a key is stored under the empty key; when a key repeats,
                    // the last entry wins.
                    entries[key != node.AttributeMap.end() ? key->second : wxString()] = node.Text;
                }

                // An absent key reads as the empty text.
                ForEachSetting (*this, [&entries] (const wxChar* key, auto& field, const auto&) { ReadValue (entries[key], field); });
            });
        }

        // The keyfiles file is read on its own, so a damaged one does not undo settings already
        // loaded.
        const FilePath keyfilesPath = Application::GetSettingsFilePath (DefaultKeyfilesFileName);
        if (keyfilesPath.IsFile())
        {
            NamedIfDamaged (DefaultKeyfilesFileName, [this, &keyfilesPath] {
                // Keyfiles are appended in file order to the list as it stands, which this method
                // does not clear.
                for (const XmlNode& node : XmlParser (keyfilesPath).GetNodes (L"keyfile"))
                    DefaultKeyfiles.push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (node.Text.ToStdWstring()))));
            });
        }
    }

    void UserPreferences::Save () const
    {
        XmlNodeList configEntries;
        // The table's order becomes the file's order; settings that IsWritten rejects are dropped
        // but still load from older files.
        ForEachSetting (*this, [&configEntries] (const wxChar* key, const auto& field, const auto&) {
            if (IsWritten (key))
                AddConfigEntry (configEntries, key, ToText (field));
        });

        XmlWriter configurationWriter (Application::GetSettingsFilePath (ConfigurationFileName, true));
        configurationWriter.WriteElement (XmlNode (L"configuration", configEntries));
        configurationWriter.Close();

        const FilePath keyfilesPath = Application::GetSettingsFilePath (DefaultKeyfilesFileName, true);
        // With no default keyfiles the file is deleted rather than written as an empty list.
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
