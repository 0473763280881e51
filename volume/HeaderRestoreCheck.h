#ifndef VARNHOLDE_VOLUME_HEADERRESTORECHECK_H
#define VARNHOLDE_VOLUME_HEADERRESTORECHECK_H

#include "platform/File.h"
#include "platform/PlatformBase.h"
#include "volume/VolumeLayout.h"
#include "volume/VolumePassword.h"

namespace Varnholde
{
    // Whether a header decrypted from a backup file belongs to the host it
    // is about to be written to. A header of another volume over this one
    // makes its data unreadable under both passwords, so everything the
    // host itself can tell is asked before anything is written:
    //   - the header's geometry must fit the host and the layout (the data
    //     area where the layout puts it, the host's sector size);
    //   - a header of the host that opens with the backup's password (at the
    //     layout's place or in its embedded backup) must hold the backup's
    //     master key;
    //   - the backup's key, applied to the start of the data area, shows a
    //     filesystem.
    class HeaderRestoreCheck
    {
    public:
        struct Verdict
        {
            enum Enum
            {
                Belongs,            // a header of the host holds the same key, or a filesystem shows
                Unconfirmed,        // nothing opens and no filesystem shows: it may belong or not
                OtherSectorSize,
                OtherSize,
                OtherMasterKey
            };
        };

        // The host open for reading; the layout holds the backup's decrypted
        // header; the password has its keyfiles applied. Reads only.
        static Verdict::Enum Judge (const File& host, bool deviceHosted, VolumeLayout& backupLayout, const VolumePassword& password);

    protected:
        static bool FitsHost (uint64 hostSize, const VolumeLayout& layout, const VolumeHeader& header);
        // Unconfirmed when no header of the host opens with the password;
        // else whether the one that opens holds the backup's key.
        static Verdict::Enum CompareWithHostHeaders (const File& host, uint64 hostSize, const VolumeLayout& backupLayout,
            const VolumeHeader& backupHeader, const VolumePassword& password);
        static bool DataAreaHoldsFilesystem (const File& host, uint64 hostSize, const VolumeLayout& layout, const VolumeHeader& header);
    };
}

#endif
