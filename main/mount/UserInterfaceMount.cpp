/*
 * Checks and performs volume mounts for the user interface and turns mount failures into messages.
 * MountVolume takes one of two paths. When non-interactive, it uses MountGivenVolume, which checks
 * the slot and directory and explains a damaged header. Otherwise it uses MountAndNotify, which
 * offers shared access when the host is in use and shows warnings after the mount. Both reach
 * MountThroughCore, which checks the host, calls the core inside a DeferredTermination scope and
 * replaces core exceptions with messages naming the volume, slot or directory. FindMountedVolume
 * matches a volume by its path or by the file or device behind it.
 */
#include "main/interface/UserInterface.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <string>

#include <wx/intl.h>

#include "core/Core.h"
#include "core/CoreExceptions.h"
#include "main/application/DeferredTermination.h"
#include "main/texts/LanguageStrings.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "token/SecurityToken.h"
#include "volume/VolumeExceptions.h"
#include "volume/VolumeLayout.h"

namespace Varnholde
{
    namespace
    {
        // A slot's own mount directory, which the mount makes when it is missing.
        bool IsSlotMountDirectory (const DirectoryPath& directory)
        {
            try
            {
                // Maps the directory to a slot and back again. Only the slot's own directory
                // survives the round trip, since any other directory maps to the next free slot.
                // When the core cannot give a slot it throws, and the answer is false.
                return Core->SlotNumberToMountPoint (Core->MountPointToSlotNumber (directory)) == directory;
            }
            catch (const Exception&)
            {
                return false;
            }
        }

        // What is shown has reached the streams; nothing else runs.
        [[noreturn]] void EndInterruptedRun (int exitStatus)
        {
            // _exit runs no atexit handlers or stream destructors, so buffered output would be
            // lost without these flushes.
            std::wcout.flush();
            std::wcerr.flush();
            _exit (exitStatus);
        }
    }

    SharedPtr<VolumeInfo> UserInterface::FindMountedVolume (const VolumePath& volumePath)
    {
        return FindMountedVolume (Core->GetMountedVolumes(), volumePath);
    }

    SharedPtr<VolumeInfo> UserInterface::FindMountedVolume (const VolumeInfoList& mountedVolumes, const VolumePath& volumePath)
    {
        struct stat wanted;
        // If the wanted path cannot be stat'ed, only an exact path match can find the volume.
        const bool wantedKnown = stat (StringConverter::ToSingle (std::wstring (volumePath)).c_str(), &wanted) == 0;

        for (const SharedPtr<VolumeInfo>& volume : mountedVolumes)
        {
            if (volume->Path == volumePath)
                return volume;

            struct stat status;
            if (!wantedKnown || stat (StringConverter::ToSingle (std::wstring (volume->Path)).c_str(), &status) != 0)
                continue;
            // Same host means the same device number for block devices, or the same filesystem and
            // inode for files. A volume mounted through a symlink, another device node or a hard
            // link is therefore still found. Mounted volumes whose host cannot be stat'ed are
            // skipped.
            const bool sameHost = S_ISBLK (wanted.st_mode)
                ? S_ISBLK (status.st_mode) && status.st_rdev == wanted.st_rdev
                : status.st_dev == wanted.st_dev && status.st_ino == wanted.st_ino;
            if (sameHost)
                return volume;
        }
        return SharedPtr<VolumeInfo>();
    }

    void UserInterface::CheckVolumeHost (const VolumePath& volumePath)
    {
        struct stat status;
        // A path that cannot be stat'ed passes this check without refusal.
        if (stat (StringConverter::ToSingle (std::wstring (volumePath)).c_str(), &status) == -1)
            return;

        if (!S_ISREG (status.st_mode) && !S_ISBLK (status.st_mode))
        {
            throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" is neither a file nor a disk device, so it cannot be a Varnholde volume."),
                std::wstring (volumePath)));
        }

        // Every opening reads the headers that lie this far before the end.
        uint64 headersAtEnd = 0;
        // Layouts with a negative header offset keep a header that far before the end of the host,
        // and the largest such distance is the smallest size a file may have. If it were 131072
        // bytes, a 100000-byte file would be refused. Block devices are not size-checked.
        for (const SharedPtr<VolumeLayout>& layout : VolumeLayout::GetAvailableLayouts())
        {
            if (!layout->HasDriveHeader() && layout->GetHeaderOffset() < 0)
                headersAtEnd = std::max (headersAtEnd, static_cast<uint64> (-static_cast<int64> (layout->GetHeaderOffset())));
        }

        if (S_ISREG (status.st_mode) && static_cast<uint64> (status.st_size) < headersAtEnd)
        {
            throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" is too small to be a Varnholde volume: it holds {1} bytes."),
                std::wstring (volumePath), static_cast<uint64> (status.st_size)));
        }
    }

    void UserInterface::CheckMountDirectory (const DirectoryPath& directory)
    {
        // Returning here skips every later test, so a slot directory that does not exist yet is
        // not refused as missing.
        if (IsSlotMountDirectory (directory))
            return;

        struct stat status;
        if (stat (StringConverter::ToSingle (std::wstring (directory)).c_str(), &status) == -1)
        {
            // Only a missing directory gets its own text; other stat errors become a system
            // exception that carries errno and names the directory.
            if (errno == ENOENT)
                throw ErrorMessage (SRC_POS, StringFormatter (_("The directory \"{0}\" does not exist."), std::wstring (directory)));
            throw SystemException (SRC_POS, FilesystemPath (directory));
        }
        if (!S_ISDIR (status.st_mode))
            throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" is not a directory."), std::wstring (directory)));

        // The core decides whether something is already mounted on the directory.
        if (!Core->IsMountPointAvailable (directory))
            throw ErrorMessage (SRC_POS, StringFormatter (_("The mount directory \"{0}\" is in use: a filesystem is mounted on it."),
                std::wstring (directory)));
    }

    void UserInterface::CheckMountPlace (const MountOptions& options)
    {
        // An already mounted volume is let through, so the core's mount reports it as already
        // mounted instead of its own slot or directory being refused as taken.
        if (options.Path && FindMountedVolume (*options.Path))
            return;

        // The slot asked for, by number or by its own mount directory.
        const bool mountPointGiven = !options.NoFilesystem && options.MountPoint && !std::wstring (*options.MountPoint).empty();
        VolumeSlotNumber slot = options.SlotNumber;
        // A slot number below the first means none was asked for; in that case a mount point that
        // is a slot's own directory names that slot.
        if (slot < Core->GetFirstSlotNumber() && mountPointGiven && IsSlotMountDirectory (*options.MountPoint))
            slot = Core->MountPointToSlotNumber (*options.MountPoint);

        // Refused before mounting; the message names the slot's occupant or its directory.
        if (slot >= Core->GetFirstSlotNumber() && !Core->IsSlotNumberAvailable (slot))
            throw ErrorMessage (SRC_POS, SlotUnavailableMessage (options));

        if (mountPointGiven)
            CheckMountDirectory (*options.MountPoint);
    }

    wxString UserInterface::AlreadyMountedMessage (const VolumePath& volumePath)
    {
        const SharedPtr<VolumeInfo> mounted = FindMountedVolume (volumePath);
        // The volume may have been dismounted since the core refused it; the generic text is used
        // then.
        if (!mounted)
            return StringFormatter (Messages["VOLUME_ALREADY_MOUNTED"], std::wstring (volumePath));

        const std::wstring mountPoint = mounted->MountPoint;
        if (mountPoint.empty())
        {
            return StringFormatter (_("The volume \"{0}\" is already mounted, in slot {1} without a mount directory."), std::wstring (volumePath),
                mounted->SlotNumber);
        }
        return StringFormatter (_("The volume \"{0}\" is already mounted, in slot {1} at {2}."), std::wstring (volumePath), mounted->SlotNumber,
            mountPoint);
    }

    wxString UserInterface::SlotUnavailableMessage (const MountOptions& options)
    {
        // The slot this mount asked for, by number or by its mount directory.
        VolumeSlotNumber slot = options.SlotNumber;
        // Only a directory that maps back to itself names a slot. VolumeSlotUnavailable from the
        // core means none is free, and the slot stays unset.
        if (slot < Core->GetFirstSlotNumber() && options.MountPoint && !std::wstring (*options.MountPoint).empty())
        {
            // Another directory maps to the next free slot, which may be none.
            try
            {
                const VolumeSlotNumber named = Core->MountPointToSlotNumber (*options.MountPoint);
                if (Core->SlotNumberToMountPoint (named) == *options.MountPoint)
                    slot = named;
            }
            catch (const VolumeSlotUnavailable&) { }
        }

        // A slot outside the range means none was asked for or named. The probe throws only when
        // no slot is free, which means all are taken. If it returns, a slot was freed after this
        // mount failed, so a retry can succeed.
        if (slot < Core->GetFirstSlotNumber() || slot > Core->GetLastSlotNumber())
        {
            // Other mounts may have freed one since.
            try
            {
                Core->GetFirstFreeSlotNumber();
            }
            catch (const VolumeSlotUnavailable&)
            {
                return StringFormatter (_("Every volume slot, {0} to {1}, is taken."), Core->GetFirstSlotNumber(), Core->GetLastSlotNumber());
            }
            return _("Every volume slot was taken at the moment of this mount; mount again.");
        }

        // A slot in range is either held by a mounted volume, named here, or its directory is in
        // use by something else.
        for (const SharedPtr<VolumeInfo>& volume : Core->GetMountedVolumes())
        {
            if (volume->SlotNumber == slot)
                return StringFormatter (_("Volume slot {0} is unavailable: the volume \"{1}\" is mounted in it."), slot, std::wstring (volume->Path));
        }
        return StringFormatter (_("Volume slot {0} is unavailable: its mount directory {1} is in use."), slot,
            std::wstring (Core->SlotNumberToMountPoint (slot)));
    }

    wxString UserInterface::MountedVolumeMessage (const VolumeInfo& volume)
    {
        const std::wstring mountPoint = volume.MountPoint;
        if (mountPoint.empty())
            return StringFormatter (_("Volume \"{0}\" has been mounted in slot {1}, without a mount directory."), std::wstring (volume.Path), volume.SlotNumber);
        return StringFormatter (_("Volume \"{0}\" has been mounted at {1} (slot {2})."), std::wstring (volume.Path), mountPoint, volume.SlotNumber);
    }

    wxString UserInterface::FilesystemNotMountedMessage (const MountOptions& options, const ExecutedProcessFailed& failure)
    {
        // A directory of the program's choice is named by mount(8) alone.
        const std::wstring directory = options.MountPoint ? std::wstring (*options.MountPoint) : std::wstring();
        // With no directory given, 'where' is empty and the sentence ends right after 'mounted';
        // the trimmed error output of mount(8) follows.
        const wxString where = directory.empty() ? wxString() : wxString (StringFormatter (_(" at {0}"), directory));
        return StringFormatter (_("The volume \"{0}\" has not been mounted: its filesystem could not be mounted{1}. {2}\n"
            "Give the filesystem's type with --filesystem, or mount the volume with --filesystem=none to reach its device."),
            std::wstring (*options.Path), where, StringConverter::ToWide (StringConverter::Trim (failure.GetErrorOutput())));
    }

    wxString UserInterface::MountPointInUseMessage (const MountOptions& options, const std::wstring& mountPoint)
    {
        // The core names the directory, also one of its own choice.
        const std::wstring directory = !mountPoint.empty() || !options.MountPoint ? mountPoint : std::wstring (*options.MountPoint);
        // The core's subject is preferred; the requested mount point is used only when the subject
        // is empty.
        return StringFormatter (_("The volume \"{0}\" has not been mounted: another filesystem is mounted on {1} already."
            " Choose another mount directory, or dismount what is mounted there."), std::wstring (*options.Path), directory);
    }

    SharedPtr<VolumeInfo> UserInterface::MountThroughCore (MountOptions& options) const
    {
        // The host is checked before the core is called, so a file of the wrong kind or one that
        // is too small is refused with its own text.
        if (options.Path)
            CheckVolumeHost (*options.Path);

        // Saved before the core call so the read-only fallback can be detected by comparing the
        // request with the result.
        const VolumeProtection::Enum protectionAsked = options.Protection;
        SharedPtr<VolumeInfo> volume;
        {
            // The core call runs inside this DeferredTermination scope, and IsRequested is checked
            // afterwards to end the run in a controlled way.
            DeferredTermination deferral;
            try
            {
                try
                {
                    volume = Core->MountVolume (options);
                }
                catch (const VolumeAlreadyMounted&)
                {
                    throw ErrorMessage (SRC_POS, AlreadyMountedMessage (*options.Path));
                }
                catch (const VolumeSlotUnavailable&)
                {
                    // The slot a volume holds already is taken by itself.
                    if (options.Path && FindMountedVolume (*options.Path))
                        throw ErrorMessage (SRC_POS, AlreadyMountedMessage (*options.Path));
                    throw ErrorMessage (SRC_POS, SlotUnavailableMessage (options));
                }
                catch (const MountPointUnavailable& e)
                {
                    // Without a path the message cannot name the volume, so the core's exception
                    // passes unchanged.
                    if (!options.Path)
                        throw;
                    throw ErrorMessage (SRC_POS, MountPointInUseMessage (options, e.GetSubject()));
                }
                catch (const ExecutedProcessFailed& e)
                {
                    // Only a failure of the mount command means the filesystem could not be
                    // mounted; other command failures pass unchanged.
                    if (e.GetCommand() != "mount" || !options.Path)
                        throw;
                    throw FilesystemNotMounted (SRC_POS, FilesystemNotMountedMessage (options, e));
                }
            }
            catch (const std::exception& e)
            {
                // Without a termination request, the translated exception propagates. With one,
                // the error is shown and the process exits at once with status 1, so nothing after
                // the interrupted mount runs.
                if (!DeferredTermination::IsRequested())
                    throw;

                ShowError (e);
                EndInterruptedRun (1);
            }
        }

        ShowReadOnlyFallback (protectionAsked, *volume);

        // A termination request arrived during a successful mount: the user is told where the
        // volume was mounted before the run ends with status 0.
        if (DeferredTermination::IsRequested())
        {
            ShowInfo (MountedVolumeMessage (*volume));
            EndInterruptedRun (0);
        }
        return volume;
    }

    void UserInterface::ShowReadOnlyFallback (VolumeProtection::Enum protectionAsked, const VolumeInfo& volume) const
    {
        // The core mounts a host it may only read read-only, without asking.
        if (protectionAsked != VolumeProtection::ReadOnly && volume.Protection == VolumeProtection::ReadOnly)
        {
            ShowWarning (StringFormatter (_("The host file/device \"{0}\" can only be read: the volume has been mounted read-only."),
                std::wstring (volume.Path)));
        }
    }

    SharedPtr<VolumeInfo> UserInterface::MountVolume (MountOptions& options) const
    {
        // Non-interactive runs take the given options as they are, with no question asked.
        if (GetPreferences().NonInteractive)
            return MountGivenVolume (options);

        return MountAndNotify (options);
    }

    SharedPtr<VolumeInfo> UserInterface::MountGivenVolume (MountOptions& options) const
    {
        // The non-interactive path cannot ask for the volume, so a missing path is an error.
        if (!options.Path)
            throw MissingArgument (SRC_POS, L"VOLUME_PATH");

        CheckMountPlace (options);

        try
        {
            return MountThroughCore (options);
        }
        catch (const PasswordException& e)
        {
            // A script has one attempt: where the password opens only the
            // embedded backup header, the header is damaged, and it is told.
            // Exactly these: a wrong protection password is not the volume's.
            const bool wrongPassword = typeid (e) == typeid (PasswordIncorrect) || typeid (e) == typeid (PasswordKeyfilesIncorrect);
            // The backup probe runs only for the two wrong-password types and only when the mount
            // did not already use the backup headers; anything else is rethrown unchanged.
            if (!wrongPassword || options.UseBackupHeaders || !OpensWithBackupHeaders (options))
                throw;

            throw ErrorMessage (SRC_POS, StringFormatter (_("The volume \"{0}\" has not been mounted: its header is damaged, but the backup header"
                " embedded in it opens with this password. Mount it with -m headerbak, then dismount it and repair its header with"
                " --restore-headers."), std::wstring (*options.Path)));
        }
    }

    bool UserInterface::OpensWithBackupHeaders (const MountOptions& options)
    {
        try
        {
            // Opens read-only, without protection credentials, only to learn whether it succeeds;
            // the opened volume is not kept here.
            Core->OpenVolume (options.Path, true, options.Password, options.Keyfiles, VolumeProtection::ReadOnly, SharedPtr<VolumePassword>(),
                SharedPtr<KeyfileList>(), false, VolumeType::Unknown, true);
            return true;
        }
        catch (const std::exception&)
        {
            // Wrong for the backup too, or not to be opened here (a device
            // only the service may read): nothing more to tell.
            return false;
        }
    }

    SharedPtr<VolumeInfo> UserInterface::MountAndNotify (MountOptions& options) const
    {
        SharedPtr<VolumeInfo> volume;
        try
        {
            volume = MountThroughCore (options);
        }
        catch (const VolumeHostInUse&)
        {
            // Shared access was already allowed and the host is still in use, so nothing more can
            // be tried.
            if (options.SharedAccessAllowed)
                throw ErrorMessage (SRC_POS, Messages["FILE_IN_USE_FAILED"]);

            // Declining ends the mount with UserAbort; accepting retries once with shared access.
            if (!AskYesNo (StringFormatter (Messages["VOLUME_HOST_IN_USE"], std::wstring (*options.Path)), false, true))
                throw UserAbort (SRC_POS);

            options.SharedAccessAllowed = true;
            try
            {
                volume = MountThroughCore (options);
            }
            catch (const VolumeHostInUse&)
            {
                throw ErrorMessage (SRC_POS, Messages["FILE_IN_USE_FAILED"]);
            }
        }

        // These warnings follow a successful mount only, since every failure above has thrown.
        if (HasExecutableExtension (*options.Path))
            ShowWarning ("EXE_FILE_EXTENSION_MOUNT_WARNING");

        if (options.Protection == VolumeProtection::HiddenVolumeReadOnly)
            ShowInfo ("HIDVOL_PROT_WARN_AFTER_MOUNT");

        // Closing the token sessions after the mount depends on a preference.
        if (GetPreferences().CloseSecurityTokenSessionsAfterMount)
            SecurityToken::CloseAllSessions();

        return volume;
    }
}
