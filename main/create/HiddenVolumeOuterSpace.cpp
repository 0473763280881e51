/*
 * Finds how much of an outer volume's end a hidden volume can take without overwriting the outer
 * volume's files, and makes the user agree when that is unknown. Find opens the outer volume
 * read-only through OpenOuterVolume and refuses a first-generation layout. It then reads the free
 * space at the end of the outer filesystem and turns it into a room, whole sectors only, capped by
 * the hidden-volume maximum. GetRoom caps the size that is asked for, and ConfirmOverwrite warns,
 * asks or refuses where no free space was shown. Find comes before the size is chosen, and
 * ConfirmOverwrite comes before anything is written.
 */
#include "main/create/HiddenVolumeOuterSpace.h"

#include <algorithm>
#include <limits>
#include <string>

#include <wx/intl.h>

#include "core/Core.h"
#include "core/creator/FilesystemFreeSpace.h"
#include "core/creator/VolumeCreationLimits.h"
#include "main/commandline/CommandLineInterface.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "volume/VolumeExceptions.h"
#include "volume/VolumeLayout.h"

namespace Varnholde
{
    namespace
    {
        // The outer volume opened read-only with the password and keyfiles
        // of the command line, else with a password asked at a terminal;
        // null when none is given.
        SharedPtr<Volume> OpenOuterVolume (const TextUserInterface& ui, const VolumePath& path)
        {
            SharedPtr<VolumePassword> password;
            SharedPtr<KeyfileList> keyfiles;
            // Without a parsed command line, only a password typed at the terminal can open the
            // volume.
            if (ParsedCommandLine)
            {
                password = ParsedCommandLine->RequestedMountOptions.ProtectionPassword;
                keyfiles = ParsedCommandLine->RequestedMountOptions.ProtectionKeyfiles;
            }

            const bool interactive = !ui.GetPreferences().NonInteractive;
            // When the command line gave neither password nor keyfiles, the first pass already
            // prompts. Otherwise those credentials are tried first.
            bool asked = !password && !keyfiles;
            while (true)
            {
                if (asked)
                {
                    // A script without credentials gets no volume, so nothing is shown free and
                    // ConfirmOverwrite needs --force.
                    if (!interactive)
                        return SharedPtr<Volume>();
                    ui.ShowString (L"\n");
                    password = ui.AskPassword (_("Enter password for the outer volume, to find the free space at its end (empty: skip)"));
                    // An empty answer skips the check unless command-line keyfiles could still
                    // open the volume.
                    if (password->IsEmpty() && !keyfiles)
                        return SharedPtr<Volume>();
                }

                try
                {
                    // The volume is opened read-only, as a normal volume, with no protection
                    // credentials.
                    return Core->OpenVolume (SharedPtr<VolumePath> (new VolumePath (path)), true, password, keyfiles, VolumeProtection::ReadOnly,
                        SharedPtr<VolumePassword>(), SharedPtr<KeyfileList>(), false, VolumeType::Normal, false, false);
                }
                catch (const PasswordException& e)
                {
                    // In a script a wrong password ends the run. At a terminal the error is shown
                    // and the loop asks again, until the volume opens or the answer is empty.
                    if (!interactive)
                        throw;
                    ui.ShowInfo (e);
                    asked = true;
                }
                catch (const SystemException&)
                {
                    // A host this process may not read: nothing is shown free.
                    ui.ShowWarning (StringFormatter (_("The outer volume \"{0}\" cannot be read here, so its free space is not checked."),
                        std::wstring (path)));
                    return SharedPtr<Volume>();
                }
            }
        }
    }

    OuterVolumeSpace OuterVolumeSpace::Find (const TextUserInterface& ui, const VolumeCreationOptions& options)
    {
        // For a normal volume, Hidden is false, so GetRoom sets no limit and ConfirmOverwrite
        // returns at once.
        if (options.Type != VolumeType::Hidden)
            return OuterVolumeSpace (false, false, 0);

        const SharedPtr<Volume> outer = OpenOuterVolume (ui, options.Path);

        // The creator writes the hidden volume's header in the second 64 KiB
        // of the host. A first-generation outer volume keeps its data there
        // and up to the host's end: its files would lose those bytes, and
        // the hidden volume's headers would lie where the outer volume
        // writes, protected or not.
        const uint64 headerSize = VolumeLayoutV2Hidden().GetHeaderSize();
        // This is checked only when the outer volume opened; without its password, no layout is
        // refused here.
        if (outer && outer->GetDataOffset() < 2 * headerSize)
        {
            throw ErrorMessage (SRC_POS, StringFormatter (_("The outer volume \"{0}\" is of the first generation: its data lies where a hidden "
                "volume's headers are written, so no hidden volume can be made in it."), std::wstring (options.Path)));
        }

        uint64 freeAtEnd = 0;
        // When the free space at the end is unknown, Hidden is true and ShownFree false, so
        // ConfirmOverwrite asks later.
        if (!outer || !FilesystemFreeSpace::AtEndOf (*outer, freeAtEnd))
            return OuterVolumeSpace (true, false, 0);

        // The creator puts the hidden volume right in front of the two
        // backup headers at the end of the host.
        const uint64 hostSize = outer->GetHostSize();
        const uint64 backupHeaders = 2 * headerSize;
        const uint64 outerEnd = outer->GetDataOffset() + outer->GetSize();
        // If the host cannot hold the backup headers, if the outer data reaches into them, or if
        // more is reported free than the volume holds, the room counts as unknown and is not
        // computed.
        if (hostSize < backupHeaders || outerEnd > hostSize - backupHeaders || freeAtEnd > outer->GetSize())
            return OuterVolumeSpace (true, false, 0);

        const uint64 sectorSize = outer->GetSectorSize();
        // The room runs from the start of the free tail to the backup headers, rounded down to
        // sectors. Example: host 10 MiB, backup headers 128 KiB, outer data ending at 9.875 MiB
        // with 3 MiB free gives 10 - 0.125 - 6.875 = 3 MiB, before the cap.
        const uint64 room = std::min ((hostSize - backupHeaders - (outerEnd - freeAtEnd)) / sectorSize * sectorSize,
            VolumeCreationLimits::GetMaxHiddenVolumeSize (hostSize));

        if (!ui.GetPreferences().NonInteractive)
        {
            ui.ShowInfo (StringFormatter (_("\nThe outer volume's filesystem leaves {0} free at its end: a hidden volume of up to that size "
                "overwrites none of its files."), ui.SizeToString (room)));
        }
        return OuterVolumeSpace (true, true, room);
    }

    uint64 OuterVolumeSpace::GetRoom () const
    {
        // The maximum uint64 leaves the other room unchanged when the caller takes the smaller of
        // the two.
        return ShownFree ? FreeForHiddenVolume : std::numeric_limits<uint64>::max();
    }

    void OuterVolumeSpace::ConfirmOverwrite (const TextUserInterface& ui, const VolumeCreationOptions& options) const
    {
        // Nothing is asked for a normal volume, or where the size was already kept to the free
        // space shown.
        if (!Hidden || ShownFree)
            return;

        const wxString overwritten = StringFormatter (_("The hidden volume is written over the last {0} ({1} bytes) of the outer volume \"{2}\", "
            "and nothing shows that the outer volume's files leave that part free: whatever they hold there is overwritten."),
            ui.SizeToString (options.Size), options.Size, std::wstring (options.Path));

        // With --force the overwrite is only shown as a warning.
        if (ParsedCommandLine && ParsedCommandLine->Force)
        {
            ui.ShowWarning (overwritten);
            return;
        }

        // A script without --force is refused, with a hint naming both ways on.
        if (ui.GetPreferences().NonInteractive)
            throw ErrorMessage (SRC_POS, overwritten + L" " + _("Give --force to create the hidden volume all the same, or the outer volume's "
                "password with --protection-password to have its free space checked."));

        ui.ShowWarning (overwritten);
        // Any answer but yes aborts the creation.
        if (!ui.AskYesNo (_("Create the hidden volume over it?"), false, true))
            throw UserAbort (SRC_POS);
    }
}
