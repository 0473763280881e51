/*
 * Runs the dismount, listing and property commands for mounted volumes on top of the core.
 * DismountAllVolumes and DismountVolume both lead into DismountVolumes, which dismounts each
 * volume through DismountThroughCore, gives failures one more try when there are several volumes,
 * and reports the outcome through ShowDismountNotices. DismountThroughCore turns the core's in-use
 * errors into texts for the user, using DescribeHolders to name the processes that hold a mount
 * point. ListMountedVolumes and DisplayVolumeProperties only format what the VolumeInfo records
 * carry: QuotePath gives every path the same quoting, and IsStranded marks the records a server
 * that is gone left behind.
 */
#include "main/interface/UserInterface.h"

#include <sys/stat.h>

#include <cerrno>
#include <cwctype>
#include <set>
#include <string>

#include <wx/intl.h>

#include "core/Core.h"
#include "core/CoreExceptions.h"
#include "core/system/ProcessScan.h"
#include "main/texts/LanguageStrings.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Where the device-mapper mappings of mounted volumes appear; their
        // read and write counters are not kept.
        const char* const DeviceMapperPrefix = "/dev/mapper/varnholde";

        // The processes this one may see holding the volume's filesystem:
        // all of them for root, a user's own for a user.
        std::string DescribeHolders (const VolumeInfo& volume)
        {
            // The process scan matches on the device id of the filesystem mounted at the mount
            // point. An empty or unreadable mount point yields an empty string, which callers
            // treat as no holders found.
            const std::string mountPoint = StringConverter::ToSingle (std::wstring (volume.MountPoint));
            struct stat status;
            if (mountPoint.empty() || stat (mountPoint.c_str(), &status) != 0)
                return std::string();
            return ProcessScan::Describe (ProcessScan::GetHoldersOfDevice (status.st_dev));
        }

        // The busy state around a block, left on every way out.
        class BusyState
        {
        public:
            // BeginBusyState runs in the constructor and EndBusyState in the destructor, so an
            // exception out of the block still ends the busy state; copying is deleted so that
            // EndBusyState never runs twice for one begin.
            explicit BusyState (const UserInterface& userInterface) : Interface (userInterface) { Interface.BeginBusyState(); }
            BusyState (const BusyState&) = delete;
            BusyState& operator= (const BusyState&) = delete;
            ~BusyState () { Interface.EndBusyState(); }

        private:
            const UserInterface& Interface;
        };

        wxString BitsToString (uint32 bytes)
        {
            // For example, a key size of 32 bytes gives "256" followed by the text of the BITS
            // message.
            return StringFormatter (L"{0} {1}", bytes * 8, Messages["BITS"]);
        }

        wxString YesNo (bool yes)
        {
            return Messages[yes ? "UISTR_YES" : "UISTR_NO"];
        }

        // Left by a mount whose server is gone: only a running server gives
        // a volume its serial instance number.
        bool IsStranded (const VolumeInfo& volume)
        {
            return volume.SerialInstanceNumber == 0;
        }

        // " -" for an empty field, else a blank and the text.
        wxString ListField (const std::wstring& text)
        {
            return text.empty() ? wxString (L" -") : wxString (L" ") + text;
        }

        // Every path of the list and of the properties the same way: as it
        // is, or, when a blank, a quote or a control character would make it
        // ambiguous, in single quotes with a single quote inside doubled.
        std::wstring QuotePath (const std::wstring& path)
        {
            // The quoted form is built during the scan but returned only if some character was
            // ambiguous. For example, /srv/a.hc stays as it is, /srv/my vol becomes '/srv/my vol',
            // and it's becomes 'it''s'.
            bool ambiguous = false;
            std::wstring quoted (L"'");
            for (wchar_t character : path)
            {
                ambiguous = ambiguous || std::iswspace (character) || std::iswcntrl (character) || character == L'\'' || character == L'"';
                quoted += character;
                if (character == L'\'')
                    quoted += L'\'';
            }
            return ambiguous ? quoted + L"'" : path;
        }
    }

    void UserInterface::DismountAllVolumes (bool ignoreOpenFiles, bool interactive) const
    {
        try
        {
            // An empty list still goes through DismountVolumes, which then does nothing beyond
            // entering and leaving its busy state.
            VolumeInfoList mountedVolumes = Core->GetMountedVolumes();
            if (mountedVolumes.empty())
                ShowInfo ("NO_VOLUMES_MOUNTED");

            BusyState busy (*this);
            DismountVolumes (mountedVolumes, ignoreOpenFiles, interactive);
        }
        catch (const std::exception& e)
        {
            // Any std::exception from the core or from the dismounts is shown here and not
            // rethrown; DismountVolume, by contrast, lets its exceptions reach its caller.
            ShowError (e);
        }
    }

    void UserInterface::DismountVolume (SharedPtr<VolumeInfo> volume, bool ignoreOpenFiles, bool interactive) const
    {
        // Wrapping one volume in a list sends it down the single-volume path of DismountVolumes:
        // no second pass, and an in-use volume is either forced after a question or left as an
        // error.
        VolumeInfoList volumes;
        volumes.push_back (volume);
        DismountVolumes (volumes, ignoreOpenFiles, interactive);
    }

    void UserInterface::DismountVolumes (VolumeInfoList volumes, bool ignoreOpenFiles, bool interactive) const
    {
        BusyState busy (*this);

        // Stable: volumes mounted at the same moment keep their order.
        volumes.sort (VolumeInfo::IsMountedAfter);

        wxString report;
        // With one volume there is no retry. With two or more, a volume that fails on the first
        // pass goes into retryVolumes and is tried once more after the others.
        const bool twoPassMode = volumes.size() > 1;
        bool firstPass = true;
        bool someVolumeInUse = false;
        // Holds the paths of volumes found in use on the first pass; on the second pass they count
        // as forced without another scan for holders.
        std::set<std::wstring> inUse;

        // The loop runs at most twice. For example, with volumes A and B and A in use: pass one
        // dismounts B and queues A, the user agrees, ignoreOpenFiles becomes true, and pass two
        // forces A.
        while (!volumes.empty())
        {
            VolumeInfoList retryVolumes;

            for (SharedPtr<VolumeInfo> volume : volumes)
            {
                // Only files that were open are cut off; the wait for their
                // holders to let go is told before it starts.
                bool forced = ignoreOpenFiles && inUse.count (std::wstring (volume->Path)) != 0;
                if (ignoreOpenFiles && !forced)
                {
                    // Only a volume not yet known to be in use is scanned. Any holder found means
                    // the dismount will cut off open files, so the user is told before
                    // DismountThroughCore starts.
                    const std::string holders = DescribeHolders (*volume);
                    forced = !holders.empty();
                    if (forced)
                    {
                        ShowInfo (StringFormatter (_("Volume \"{0}\" is in use, held by {1}: dismounting it by force and waiting"
                            " for them to let go of it..."), std::wstring (volume->Path), StringConverter::ToWide (holders)));
                    }
                }
                try
                {
                    // The returned record replaces the old one, so the notices below read the
                    // state after the dismount.
                    volume = DismountThroughCore (volume, ignoreOpenFiles);
                }
                catch (const MountedVolumeInUse&)
                {
                    // On the second pass every failure is final.
                    if (!firstPass)
                        throw;

                    if (twoPassMode)
                    {
                        // The volume is queued for the second pass and remembered, so a single
                        // question after this pass covers all in-use volumes.
                        someVolumeInUse = true;
                        inUse.insert (std::wstring (volume->Path));
                        retryVolumes.push_back (volume);
                        continue;
                    }

                    // A single volume gets no second pass: unless the user
                    // forces it, its being in use is the outcome.
                    if (!interactive)
                        throw;

                    if (!AskYesNo (StringFormatter (Messages["UNMOUNT_LOCK_FAILED"], std::wstring (volume->Path)), true, true))
                        throw UserAbort (SRC_POS);

                    // After the user agrees, the single volume is dismounted ignoring open files
                    // and counted as forced for the notices.
                    volume = DismountThroughCore (volume, true);
                    forced = true;
                }
                catch (...)
                {
                    // Any other failure is final for a single volume or on the second pass. On the
                    // first pass of several it is retried once, without setting someVolumeInUse,
                    // so it raises no question.
                    if (!twoPassMode || !firstPass)
                        throw;

                    retryVolumes.push_back (volume);
                    continue;
                }

                if (volume->HiddenVolumeProtectionTriggered)
                    ShowWarning (StringFormatter (Messages["DAMAGE_TO_HIDDEN_VOLUME_PREVENTED"], std::wstring (volume->Path)));

                ShowDismountNotices (*volume, forced);

                // Success lines are collected and shown as one message after the loop; without
                // Verbose a plain success shows nothing here.
                if (GetPreferences().Verbose)
                {
                    if (!report.empty())
                        report += L"\n";
                    report += StringFormatter (_("Volume \"{0}\" has been dismounted."), std::wstring (volume->Path));
                }
            }

            if (!twoPassMode || !firstPass)
                break;

            // Only the volumes that failed are tried again; if none failed, the list is empty and
            // the loop ends.
            volumes = retryVolumes;

            // One question covers all in-use volumes. A yes switches the second pass to ignoring
            // open files; without interaction the second pass keeps the caller's setting.
            if (someVolumeInUse && interactive)
            {
                if (!AskYesNo (Messages["UNMOUNTALL_LOCK_FAILED"], true, true))
                    throw UserAbort (SRC_POS);

                ignoreOpenFiles = true;
            }

            firstPass = false;
        }

        if (GetPreferences().Verbose && !report.empty())
            ShowInfo (report);
    }

    SharedPtr<VolumeInfo> UserInterface::DismountThroughCore (SharedPtr<VolumeInfo> volume, bool ignoreOpenFiles) const
    {
        // Sets its own busy state around the core call, nested inside the one the dismount loop
        // already holds.
        BusyState dismounting (*this);
        try
        {
            return Core->DismountVolume (volume, ignoreOpenFiles, false);
        }
        catch (const VolumeInUseElsewhere& e)
        {
            throw ErrorMessage (SRC_POS, StringFormatter (_("Volume \"{0}\" is in use in another mount namespace (processes {1}) and has been left"
                " mounted as it was; --force dismounts it there as well."), std::wstring (volume->Path), e.GetSubject()));
        }
        catch (const VolumeStillHeld& e)
        {
            throw ErrorMessage (SRC_POS, StringFormatter (_("Volume \"{0}\" has not been dismounted completely, as it is still in use: {1}."
                " What is left stays listed; a later dismount of it finishes once they have let go."),
                std::wstring (volume->Path), e.GetSubject()));
        }
        catch (const SystemException& e)
        {
            // Only EBUSY becomes a message for the user; every other system error passes up
            // unchanged.
            if (e.GetErrorCode() != EBUSY)
                throw;
            throw ErrorMessage (SRC_POS, BusyVolumeMessage (*volume));
        }
    }

    wxString UserInterface::BusyVolumeMessage (const VolumeInfo& volume)
    {
        // The mount point is shown as it is, without QuotePath.
        const std::wstring mountPoint = volume.MountPoint;
        const std::string holders = DescribeHolders (volume);
        // When DescribeHolders finds nothing, {2} gets an empty string and the sentence goes
        // straight on after "busy". An empty argument still counts as given for StringFormatter.
        return StringFormatter (_("Volume \"{0}\" is in use and stays mounted: its mount directory {1} is busy{2}; close what uses it and "
            "dismount again, or dismount with -f to cut it off."), std::wstring (volume.Path), mountPoint,
            holders.empty() ? std::wstring() : StringConverter::ToWide (", held by " + holders));
    }

    void UserInterface::ShowDismountNotices (const VolumeInfo& volume, bool forced) const
    {
        if (forced)
        {
            ShowWarning (StringFormatter (_("Volume \"{0}\" has been dismounted by force: files still open on it are cut off from it,"
                " and its filesystem is released when they are closed."), std::wstring (volume.Path)));
        }

        // The core leaves the slot's own directory when it held something
        // before the mount.
        const std::wstring mountPoint = volume.MountPoint;
        // All three must hold: a mount point was recorded, it still exists as a directory, and it
        // is the one the core derives from the slot number.
        if (!mountPoint.empty() && volume.MountPoint.IsDirectory() && IsSlotMountPoint (volume))
            ShowWarning (StringFormatter (_("The mount directory \"{0}\" is not empty and has been left in place."), mountPoint));
    }

    bool UserInterface::IsSlotMountPoint (const VolumeInfo& volume)
    {
        try
        {
            return Core->SlotNumberToMountPoint (volume.SlotNumber) == volume.MountPoint;
        }
        catch (const ParameterIncorrect&)
        {
            // No slot of this program.
            return false;
        }
    }

    void UserInterface::ListMountedVolumes (const VolumeInfoList& volumes) const
    {
        // An empty list is an answer, as for the token keyfiles.
        if (volumes.empty())
        {
            ShowInfo ("NO_VOLUMES_MOUNTED");
            return;
        }

        wxString text;
        for (const SharedPtr<VolumeInfo>& volume : volumes)
        {
            // What a mount whose server is gone left: known by its record,
            // else only by what the system still shows of it.
            const bool pathKnown = !std::wstring (volume->Path).empty();
            text += std::to_wstring (volume->SlotNumber) + L": " + (pathKnown ? wxString (QuotePath (volume->Path)) : wxString (_("(server gone)")));
            text += ListField (volume->VirtualDevice);

            const std::wstring mountPoint = volume->MountPoint;
            // An empty mount point is passed through unquoted so that ListField prints the dash.
            text += ListField (mountPoint.empty() ? mountPoint : QuotePath (mountPoint));
            // Only a stranded record whose path is still known gets this note; one without a path
            // already shows "(server gone)" in the path's place.
            if (IsStranded (*volume) && pathKnown)
                text += L" " + wxString (_("(server gone: dismount to remove what is left)"));
            text += L"\n";
        }

        ShowString (text);
    }

    void UserInterface::DisplayVolumeProperties (const VolumeInfoList& volumes) const
    {
        if (volumes.empty())
            throw ErrorMessage (SRC_POS, Messages["NO_VOLUMES_MOUNTED"]);

        wxString text;
        // Each property becomes a line "label: value"; a blank line ends each volume's block.
        const auto addLine = [&text] (const wxString& label, const wxString& value)
        {
            text += label + L": " + value + L"\n";
        };

        for (const SharedPtr<VolumeInfo>& volume : volumes)
        {
            addLine (_("Slot"), std::to_wstring (volume->SlotNumber));
            addLine (Messages["VOLUME"], QuotePath (volume->Path));
            addLine (Messages["VIRTUAL_DEVICE"], std::wstring (volume->VirtualDevice));
            addLine (Messages["MOUNT_POINT"], QuotePath (volume->MountPoint));

            // Nothing else is known of what a server that is gone left.
            if (IsStranded (*volume))
            {
                addLine (_("State"), _("server gone: dismount to remove what is left"));
                text += L"\n";
                continue;
            }

            addLine (Messages["SIZE"], SizeToString (volume->Size));
            addLine (Messages["TYPE"], VolumeTypeToString (volume->Type, volume->Protection));

            // Once the protection has refused a write, the volume refuses
            // every write until it is dismounted.
            if (volume->HiddenVolumeProtectionTriggered)
                addLine (Messages["READ_ONLY"], YesNo (true) + _(" (hidden volume protection refused a write; writes are refused until dismount)"));
            else
                addLine (Messages["READ_ONLY"], YesNo (volume->Protection == VolumeProtection::ReadOnly));

            wxString hiddenVolumeProtection;
            // Checked in this order: a hidden volume's field says not applicable even if
            // protection was triggered; otherwise a refused write takes precedence over the
            // protection setting.
            if (volume->Type == VolumeType::Hidden)
                hiddenVolumeProtection = Messages["NOT_APPLICABLE_OR_NOT_AVAILABLE"];
            else if (volume->HiddenVolumeProtectionTriggered)
                hiddenVolumeProtection = Messages["HID_VOL_DAMAGE_PREVENTED"];
            else
                hiddenVolumeProtection = YesNo (volume->Protection == VolumeProtection::HiddenVolumeReadOnly);
            addLine (Messages["HIDDEN_VOL_PROTECTION"], hiddenVolumeProtection);

            addLine (Messages["ENCRYPTION_ALGORITHM"], volume->EncryptionAlgorithmName);
            addLine (Messages["KEY_SIZE"], BitsToString (volume->EncryptionAlgorithmKeySize));
            // The XTS secondary key is as long as the primary one.
            if (volume->EncryptionModeName == L"XTS")
                addLine (Messages["SECONDARY_KEY_SIZE_XTS"], BitsToString (volume->EncryptionAlgorithmKeySize));

            // Sizes are stored in bytes and shown in bits. When the minimum block size differs,
            // both are shown; for example, 16 and 8 bytes give 128/64.
            wxString blockSize = std::to_wstring (volume->EncryptionAlgorithmBlockSize * 8);
            if (volume->EncryptionAlgorithmMinBlockSize != volume->EncryptionAlgorithmBlockSize)
                blockSize += L"/" + std::to_wstring (volume->EncryptionAlgorithmMinBlockSize * 8);
            addLine (Messages["BLOCK_SIZE"], blockSize + L" " + Messages["BITS"]);

            addLine (Messages["MODE_OF_OPERATION"], volume->EncryptionModeName);
            addLine (Messages["PKCS5_PRF"], volume->Pkcs5PrfName);

            // A record that needs program version 0x600 or later is shown as format 2, and only
            // that format is reported as having a backup header.
            const bool secondFormat = volume->MinRequiredProgramVersion >= 0x600;
            addLine (Messages["VOLUME_FORMAT_VERSION"], secondFormat ? L"2" : L"1");
            addLine (Messages["BACKUP_HEADER"], YesNo (secondFormat));

            // rfind at position 0 is a prefix test, so the counters are shown only for a virtual
            // device whose name does not start with DeviceMapperPrefix.
            if (StringConverter::ToSingle (std::wstring (volume->VirtualDevice)).rfind (DeviceMapperPrefix, 0) != 0)
            {
                addLine (Messages["TOTAL_DATA_READ"], SizeToString (volume->TotalDataRead));
                addLine (Messages["TOTAL_DATA_WRITTEN"], SizeToString (volume->TotalDataWritten));
            }

            text += L"\n";
        }

        ShowString (text);
    }
}
