#include "main/interface/UserInterface.h"

#include <string>

#include "core/Core.h"
#include "core/CoreExceptions.h"
#include "main/application/Application.h"
#include "main/preferences/FavoriteVolume.h"
#include "main/texts/LanguageStrings.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "token/SecurityToken.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Brackets a stretch of work for the busy indicator, also when it throws.
        class BusyState
        {
        public:
            explicit BusyState (const UserInterface& userInterface) : UI (userInterface) { UI.BeginBusyState(); }
            ~BusyState () { UI.EndBusyState(); }
            BusyState (const BusyState&) = delete;
            BusyState& operator= (const BusyState&) = delete;

        private:
            const UserInterface& UI;
        };

        // A device that holds no volume, or none this password opens, or a
        // volume whose filesystem does not mount (the mount command failing,
        // or one of the failures told apart from its failure), fails in one
        // of these ways and is passed over without a word. Elevation that
        // failed is not among them: no device can be mounted without it, and
        // the user must learn why rather than hear of a wrong password.
        template <typename Attempt>
        bool TryDevice (Attempt attempt)
        {
            try
            {
                attempt();
                return true;
            }
            catch (const ElevationFailed&)
            {
                throw;
            }
            catch (const DriverError&) { }
            catch (const MissingVolumeData&) { }
            catch (const PasswordException&) { }
            catch (const SystemException&) { }
            catch (const ExecutedProcessFailed&) { }
            catch (const FilesystemNotMounted&) { }
            catch (const VolumeHoldsNoFilesystem&) { }
            catch (const FilesystemJournalNeedsReplay&) { }
            catch (const OwnerlessFilesystemNotMounted&) { }
            return false;
        }
    }

    VolumeInfoList UserInterface::AutoMountDevices (MountOptions& options)
    {
        return AutoMountDevicesOnce (options);
    }

    VolumeInfoList UserInterface::AutoMountDevicesOnce (MountOptions& options)
    {
        BusyState busy (*this);

        if (!options.MountPoint)
            options.MountPoint.Reset (new DirectoryPath);
        Core->CoalesceSlotNumberAndMountPoint (options);
        const bool sharedAccessAllowed = options.SharedAccessAllowed;

        HostDeviceList candidates;
        for (const SharedPtr<HostDevice>& device : Core->GetHostDevices (true))
        {
            candidates.push_back (device);
            candidates.insert (candidates.end(), device->Partitions.begin(), device->Partitions.end());
        }

        // A device mounted under another name (a link such as those of
        // /dev/disk) is mounted as well.
        const VolumeInfoList mountedVolumes = Core->GetMountedVolumes();

        VolumeInfoList newVolumes;
        bool hiddenVolumeProtected = false;
        bool deviceInUseMounted = false;

        for (const SharedPtr<HostDevice>& device : candidates)
        {
            const std::wstring devicePath (device->Path);
            if (FindMountedVolume (mountedVolumes, VolumePath (devicePath)))
                continue;

            Yield();

            options.SlotNumber = Core->GetFirstFreeSlotNumber (options.SlotNumber);
            options.MountPoint.Reset (new DirectoryPath);
            options.Path.Reset (new VolumePath (devicePath));
            options.SharedAccessAllowed = sharedAccessAllowed;

            SharedPtr<VolumeInfo> volume;
            bool inUse = false;
            TryDevice ([&] {
                try
                {
                    volume = MountThroughCore (options);
                }
                catch (const VolumeHostInUse&)
                {
                    inUse = true;
                }
            });

            if (inUse && !sharedAccessAllowed)
            {
                options.SharedAccessAllowed = true;
                TryDevice ([&] {
                    try
                    {
                        volume = MountThroughCore (options);
                        deviceInUseMounted = true;
                    }
                    catch (const VolumeHostInUse&) { }
                });
            }

            if (volume)
            {
                newVolumes.push_back (volume);
                if (volume->Protection == VolumeProtection::HiddenVolumeReadOnly)
                    hiddenVolumeProtected = true;
            }
        }

        if (newVolumes.empty())
        {
            ShowWarning (options.Keyfiles && !options.Keyfiles->empty() ? "PASSWORD_OR_KEYFILE_WRONG_AUTOMOUNT" : "PASSWORD_WRONG_AUTOMOUNT");
        }
        else
        {
            if (deviceInUseMounted)
                ShowWarning ("DEVICE_IN_USE_INFO");

            if (hiddenVolumeProtected)
                ShowInfo (newVolumes.size() > 1 ? "HIDVOL_PROT_WARN_AFTER_MOUNT_PLURAL" : "HIDVOL_PROT_WARN_AFTER_MOUNT");

            if (GetPreferences().CloseSecurityTokenSessionsAfterMount)
                SecurityToken::CloseAllSessions();
        }

        return newVolumes;
    }

    VolumeInfoList UserInterface::AutoMountFavorites (MountOptions& options)
    {
        BusyState busy (*this);
        VolumeInfoList newVolumes;

        // A favourite without a mount directory sets NoFilesystem, which a
        // later favourite with one leaves as it is: each starts from what
        // the command line asked.
        const bool noFilesystemAsked = options.NoFilesystem;

        FavoriteVolumeList favorites;
        try
        {
            favorites = FavoriteVolume::LoadAll();
        }
        catch (const ParameterIncorrect&)
        {
            throw ErrorMessage (SRC_POS, Application::DescribeDamagedSettingsFile (L"Favorite Volumes.xml"));
        }

        for (const SharedPtr<FavoriteVolume>& favorite : favorites)
        {
            // Under whatever name it was mounted.
            SharedPtr<VolumeInfo> mounted = FindMountedVolume (favorite->Path);
            if (mounted)
            {
                if (std::wstring (mounted->MountPoint) != std::wstring (favorite->MountPoint))
                    ShowInfo (AlreadyMountedMessage (favorite->Path));
                continue;
            }

            options.NoFilesystem = noFilesystemAsked;
            favorite->FillMountOptions (options);

            if (GetPreferences().NonInteractive)
            {
                BusyState silentMount (*this);
                newVolumes.push_back (MountThroughCore (options));
                continue;
            }

            SharedPtr<VolumeInfo> volume;
            try
            {
                BusyState silentMount (*this);
                volume = MountThroughCore (options);
            }
            catch (const std::exception&)
            {
                // The dialogue asks for what the silent attempt lacked; the
                // token sessions stay open for the favourites still to come.
                const bool closeSessions = Preferences.CloseSecurityTokenSessionsAfterMount;
                Preferences.CloseSecurityTokenSessionsAfterMount = false;
                try
                {
                    volume = MountVolume (options);
                }
                catch (...)
                {
                    Preferences.CloseSecurityTokenSessionsAfterMount = closeSessions;
                    throw;
                }
                Preferences.CloseSecurityTokenSessionsAfterMount = closeSessions;
            }

            if (volume)
                newVolumes.push_back (volume);
        }

        if (!newVolumes.empty() && GetPreferences().CloseSecurityTokenSessionsAfterMount)
            SecurityToken::CloseAllSessions();

        return newVolumes;
    }
}
