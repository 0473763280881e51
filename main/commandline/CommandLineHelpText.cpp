/*
 * Supplies the usage text of the command line as one fixed string: a synopsis, every command and
 * option with its value forms, a security note and examples. The text holds no values filled in at
 * run time, so what it says about other parts of the program must be kept in step with their code
 * by hand.
 */
#include "main/commandline/CommandLineInterface.h"

namespace Varnholde
{
    // Returns a pointer into a string literal, which has static storage duration: the pointer
    // stays valid for the whole run, and the caller must neither free nor change the text. The
    // text is narrow `char`, unlike the wide strings used elsewhere, and it is not passed through
    // `_()` here.
    const char* CommandLineInterface::GetHelpText ()
    {
        // The raw literal with delimiter `HELP` lets the text hold quotes, backslashes and line
        // breaks as typed; it ends only at `)HELP"`, so that sequence must never appear inside it.
        // Several statements describe the code of the other files and must change along with it.
        // The `,,` rule for `-k` matches the comma-run handling of `ParseKeyfileList`. For
        // `--restore-headers` under `--non-interactive`, the text says a named `BACKUP_FILE` is
        // used, else the embedded backup; `RestoreVolumeHeaders` makes the same choice. `--force`
        // restoring a backup that nothing confirms matches `ConfirmBackupBelongs`. The
        // `--command[=PATH]` forms are the ones that `SeparateAttachedParameters` splits into a
        // switch and a separate value.
        return R"HELP(Synopsis:

varnholde [OPTIONS] COMMAND
varnholde [OPTIONS] VOLUME_PATH [MOUNT_DIRECTORY]


Commands:

--auto-mount=devices|favorites
 Auto mount device-hosted or favorite volumes.

--backup-headers[=VOLUME_PATH] [BACKUP_FILE]
 Back up the headers of the volume to a file. Values that the command line
 does not give are asked from the user. With --non-interactive the password
 (-p) and keyfiles (-k) of the volume, and of its hidden volume (see
 --protection-password), and the backup file are taken from the command line;
 an existing backup file is replaced only with --force.

-c, --create[=VOLUME_PATH]
 Create a new volume. Most values that the command line does not give are
 asked from the user. See also options --encryption, -k, --filesystem, --hash,
 -p, --random-source, --quick, --size, --volume-type. Note that passing some
 of these options may affect the security of the volume (see option -p).
 To create a hidden volume with the text user interface, follow these steps
 (as root, or as a user for whom sudo runs this program):
  1) Create an outer volume with a FAT filesystem:
     varnholde -c --volume-type=normal --filesystem=FAT outer.vrn
  2) Create a hidden volume within the outer volume:
     varnholde -c --volume-type=hidden outer.vrn
  3) Mount the outer volume with hidden volume protection enabled:
     varnholde --protect-hidden=yes outer.vrn
  4) Copy data to the outer volume's mount directory (varnholde -l shows it).
  5) Dismount the outer volume: varnholde -d outer.vrn
 Only FAT keeps to the start of the outer volume: ext2, ext3 and ext4 write
 across all of it and so trip the protection. FAT needs a kernel that mounts
 it (vfat in /proc/filesystems, or its module); without one, no outer volume
 can be written to safely. If the hidden volume protection is triggered at
 any step, start again from step 1).
 A hidden volume is written over the end of its outer volume. Given the
 outer volume's password (--protection-password, --protection-keyfiles), it
 takes only what the outer filesystem (ext2, ext3, ext4 or FAT) shows free
 there; otherwise the overwrite is asked, and a script needs --force.

--create-keyfile[=FILE_PATH]
 Create a new keyfile containing pseudo-random data.

-C, --change[=VOLUME_PATH]
 Change the password and/or keyfiles of a volume. Most values that the command
 line does not give are asked from the user. The PKCS-5 PRF HMAC hash
 algorithm can be changed with option --hash. See also options -k,
 --new-keyfiles, --new-password, -p, --random-source.

-d, --dismount[=MOUNTED_VOLUME]
 Dismount a mounted volume. When no volume is named, all mounted volumes are
 dismounted. See below for a description of MOUNTED_VOLUME.

--delete-token-keyfiles
 Delete keyfiles from security tokens. See also command --list-token-keyfiles.

--export-token-keyfile
 Export a keyfile from a security token. See also command --list-token-keyfiles.

--import-token-keyfiles
 Import keyfiles to a security token. See also option --token-lib.

-l, --list[=MOUNTED_VOLUME]
 List mounted volumes, all of them when none is named. By default the volume
 path, the virtual device and the mount directory are shown; option -v shows
 more information.

--list-token-keyfiles
 List all available security token keyfiles. See also command
 --import-token-keyfiles.

--mount[=VOLUME_PATH]
 Mount a volume. The volume path and other values are asked from the user when
 the command line does not give them.

--restore-headers[=VOLUME_PATH] [BACKUP_FILE]
 Restore the headers of the volume from the backup embedded in the volume or
 from an external backup file. Values that the command line does not give
 are asked from the user. With --non-interactive the password (-p) and
 keyfiles (-k) are taken from the command line, and the header is restored
 from BACKUP_FILE when it is given, else from the embedded backup.

--save-preferences
 Save user preferences.

--test
 Test internal algorithms used in the process of encryption and decryption.

--version
 Display program version.

--volume-properties[=MOUNTED_VOLUME]
 Display the properties of a mounted volume. See below for a description of
 MOUNTED_VOLUME.

MOUNTED_VOLUME:
 A mounted volume is named by one of:
 1) The path of the encrypted volume.
 2) The mount directory of the volume's filesystem.
 3) The slot number of the mounted volume (requires --slot).


Options:

--background-task
 Not available: this console program has no background task. Volumes stay
 mounted until they are dismounted with -d.

--display-password
 Display password characters while typing.

--encryption=ENCRYPTION_ALGORITHM
 Use specified encryption algorithm when creating a new volume.

--filesystem=TYPE
 Filesystem type to mount. The type is passed to mount(8) with option -t.
 The default type is 'auto'. When creating a new volume, only 'none', 'FAT',
 'ext2', 'ext3' and 'ext4' are allowed (ext3 when not given in a script).
 The type 'none' disables mounting or creating a filesystem.

--explore
 Open the mount directory in a file manager (nautilus, or dolphin in KDE)
 after mounting. Without one, the mount is refused before anything is asked.

-f, --force
 Force mounting of a volume in use, dismounting of a volume in use,
 replacing an existing volume or header backup file, or restoring a header
 backup that nothing shows to be of the volume. An existing keyfile is never
 replaced (--create-keyfile refuses it even with --force).

--fs-options=OPTIONS
 Filesystem mount options. They are passed to mount(8) with option -o when
 the filesystem of the volume is mounted.

-h, --help
 Display this help.

--hash=HASH
 Use specified hash algorithm when creating a new volume or changing the
 password and/or keyfiles. The algorithm is also the mixing function of the
 random number generator.

-k, --keyfiles=KEYFILE1[,KEYFILE2,KEYFILE3,...]
 Use specified keyfiles when mounting a volume or when changing the password
 and/or keyfiles. When a directory is specified, all files inside it are used
 (not recursively). Keyfiles are separated by commas; ",," stands for a comma
 inside the name of a keyfile. A keyfile stored on a security token is written
 as token://slot/SLOT_NUMBER/file/FILENAME. An empty keyfile value (-k "")
 disables the interactive question for keyfiles. See also options
 --import-token-keyfiles, --list-token-keyfiles, --new-keyfiles,
 --protection-keyfiles.

--load-preferences
 Load user preferences.

-m, --mount-options=OPTION1[,OPTION2,OPTION3,...]
 Specifies comma-separated mount options for a volume:
  headerbak: Use backup headers when mounting a volume.
  nokernelcrypto: Do not use kernel cryptographic services.
  readonly|ro: Mount volume as read-only.
  system: Mount partition using system encryption.
  timestamp|ts: Do not restore the modification time of the host file when
   the volume is dismounted (note that the system sometimes leaves it
   unchanged anyway).
 See also option --fs-options.

--new-keyfiles=KEYFILE1[,KEYFILE2,KEYFILE3,...]
 Add specified keyfiles to a volume. This option can only be used with
 command -C.

--new-password=PASSWORD
 Specifies a new password. This option can only be used with command -C.

--non-interactive
 Do not ask the user anything: a value that a command needs and the command
 line does not give is an error.

-p, --password=PASSWORD
 Use specified password to mount or open a volume. An empty password can also
 be specified. WARNING: A password given on the command line may be seen by
 other users in the process list (see ps(1)), and it may be stored in a
 command history file or in system logs.

--protect-hidden=yes|no
 Write-protect a hidden volume while its outer volume is mounted. Before the
 outer volume is mounted, the user is asked for the password of the hidden
 volume, and the size and position of the hidden volume are determined.
 Writes to the sectors of the hidden volume are refused. A refused write
 switches the whole volume to read-only mode. The state of the protection is
 shown by -v -l, and a warning is shown when such a volume is dismounted.

--protection-keyfiles=KEYFILE1[,KEYFILE2,KEYFILE3,...]
 Use specified keyfiles to open the hidden volume to be protected. This option
 can only be used when mounting an outer volume with hidden volume protection.
 See also options -k and --protect-hidden.

--protection-password=PASSWORD
 Use specified password to open the hidden volume to be protected. This option
 can only be used when mounting an outer volume with hidden volume protection.
 See also options -p and --protect-hidden.

--quick
 Do not encrypt the free space when creating a device-hosted volume. This
 option must not be used when creating an outer volume.

--random-source=FILE
 Use FILE as a source of random data instead of asking the user to type
 random characters.

--slot=SLOT
 Use specified slot number when mounting, dismounting, or listing a volume.

--size=SIZE
 Use specified size in bytes when creating a new volume. The number may be
 followed by a unit K, M, G or T (powers of 1024, with or without B).

-t, --text
 Use the text user interface.

--token-lib=LIB_PATH
 Use specified PKCS #11 security token library.

--volume-type=TYPE
 Use specified volume type when creating a new volume: 'normal' or 'hidden'.
 See option -c for more information on creating hidden volumes.

-v, --verbose
 Enable verbose output.


IMPORTANT:

If you want to use Varnholde, you must follow these security requirements
and precautions: choose a long password that is used nowhere else; do not
give passwords on the command line on a computer that others use (see option
-p); keep a header backup (--backup-headers) apart from the volume; dismount
volumes (-d) before leaving the computer; and write to an outer volume only
with hidden volume protection (--protect-hidden=yes).


Examples:

Create a new volume:
varnholde -t -c

Mount a volume:
varnholde volume.vrn /media/varnholde1

Mount a volume as read-only, using keyfiles:
varnholde -m ro -k keyfile1,keyfile2 volume.vrn

Mount a volume without mounting its filesystem:
varnholde --filesystem=none volume.vrn

Mount a volume prompting only for its password:
varnholde -t -k "" --protect-hidden=no volume.vrn /media/varnholde1

Dismount a volume:
varnholde -d volume.vrn

Dismount all mounted volumes:
varnholde -d
)HELP";
    }
}
