/*
 * Reads the user's favourite volumes from the settings file and turns one of them into mount
 * options. LoadAll parses each "volume" element into a FavoriteVolume, reading absent attributes
 * as empty text. FillMountOptions then copies that entry's path, mount point, slot, protection and
 * system scope into options the caller has already prepared.
 */
#include "main/preferences/FavoriteVolume.h"

#include "main/application/Application.h"
#include "main/xml/XmlParser.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    FavoriteVolumeList FavoriteVolume::LoadAll ()
    {
        FavoriteVolumeList favorites;
        const FilePath path = Application::GetSettingsFilePath (L"Favorite Volumes.xml");

        // No file, or nothing that can be examined: no favourites.
        if (!path.IsFile())
            return favorites;

        for (const XmlNode& node : XmlParser (path).GetNodes (L"volume"))
        {
            // An attribute the element lacks reads as the empty text, which each field below turns
            // into its default.
            auto attribute = [&node] (const wxChar* name)
            {
                auto entry = node.AttributeMap.find (name);
                return entry != node.AttributeMap.end() ? entry->second.ToStdWstring() : std::wstring();
            };
            // Empty text is false and "0" is false; a nonzero number such as "1" or "2" is true.
            auto flag = [] (const std::wstring& text) { return !text.empty() && StringConverter::ToUInt32 (text) != 0; };

            // Read once as text so that an absent slot number can become 0.
            const std::wstring slotNumber = attribute (L"slotnumber");
            favorites.push_back (SharedPtr<FavoriteVolume> (new FavoriteVolume (
                VolumePath (node.Text.ToStdWstring()),
                DirectoryPath (attribute (L"mountpoint")),
                slotNumber.empty() ? 0 : static_cast<uint32> (StringConverter::ToUInt64 (slotNumber)),
                flag (attribute (L"readonly")),
                flag (attribute (L"system")))));
        }

        return favorites;
    }

    void FavoriteVolume::FillMountOptions (MountOptions& options) const
    {
        // An empty mount point also clears any mount point the options carried before.
        if (std::wstring (MountPoint).empty())
        {
            options.MountPoint.Reset();
            options.NoFilesystem = true;
        }
        else
        {
            options.MountPoint.Reset (new DirectoryPath (MountPoint));
        }

        options.Path.Reset (new VolumePath (Path));
        options.PartitionInSystemEncryptionScope = System;
        options.Protection = ReadOnly ? VolumeProtection::ReadOnly : VolumeProtection::None;
        options.SlotNumber = SlotNumber;
    }
}
