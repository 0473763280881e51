// What the user interface makes of exceptions and values: the texts the
// console prints.

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "main/texts/LanguageStrings.h"
#include "main/terminal/TextUserInterface.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "token/SecurityTokenExceptions.h"
#include "volume/Keyfile.h"
#include "volume/VolumeExceptions.h"

using namespace Varnholde;

namespace
{
    // Every test gets a TextUserInterface of its own; the message table it draws on is shared by
    // the whole suite.
    class UserInterfaceTextTest : public ::testing::Test
    {
    protected:
        // Loaded once, before any test of the suite runs. Several expected texts below are read
        // from this same table, so they follow whatever it holds rather than fixed wording.
        static void SetUpTestSuite () { Messages.Load(); }

        // Converts the interface's text to std::wstring, so EXPECT_EQ can compare it directly with
        // wide literals.
        std::wstring Message (const std::exception& e) const { return UI.ExceptionToMessage (e).ToStdWstring(); }

        SystemException SystemError (int errorNumber, const std::wstring& subject) const
        {
            // The constructor below is given no error number, yet the tests expect the system text
            // for the number set here. errno must therefore be set just before the construction;
            // any call in between could overwrite it.
            errno = errorNumber;
            return SystemException (SRC_POS, subject);
        }

        static std::wstring SystemText (int errorNumber)
        {
            // The system's text widened one char to one wchar_t, with no locale conversion. This
            // is the form the expected texts are built from.
            const char* text = std::strerror (errorNumber);
            return std::wstring (text, text + std::strlen (text));
        }

        TextUserInterface UI;
    };
}

TEST_F (UserInterfaceTextTest, ExceptionsOfTheProgramGetTheirOwnTexts)
{
    // Thrown is a reference member bound to a temporary in brace aggregate initialization. The
    // language extends that temporary's lifetime to the array's, so each exception stays valid
    // throughout the loop.
    const struct
    {
        const char* Case;
        const Exception& Thrown;
        std::wstring Text;
    } cases[] =
    {
        { "table, key", PasswordIncorrect (SRC_POS), L"Incorrect password or not a Varnholde volume." },
        { "exact type, not its base's row", ProtectionPasswordKeyfilesIncorrect (SRC_POS),
            L"Incorrect keyfile(s) and/or password to the protected hidden volume or the hidden volume does not exist." },
        { "table, formatted", PasswordTooLong (SRC_POS), L"Password is longer than 64 characters." },
        { "table, fixed text", MissingArgument (SRC_POS, L"--size"), L"A required argument is missing:\n--size" },
        { "subject after the text, without its full stop and blank", VolumeAlreadyMounted (SRC_POS, L"/home/u/vol"),
            L"The volume you are trying to mount is already mounted:\n/home/u/vol" },
        { "foreign exception", ExternalException (SRC_POS, L"foreign text"), L"Exception occurred:\nforeign text" },
        { "ready text", ErrorMessage (SRC_POS, L"Composed text."), L"Composed text." },
        { "elevation with output", ElevationFailed (SRC_POS, "sudo", 1, "sudo: a password is required\n"),
            L"Failed to obtain administrator privileges: sudo: a password is required" },
        { "elevation without output", ElevationFailed (SRC_POS, "sudo", 1, ""), L"Failed to obtain administrator privileges." },
        { "what sudo said while it elevated", ElevationWarning (SRC_POS, "sudo", "sudo: unable to resolve host nowhere\n"),
            L"sudo: unable to resolve host nowhere" },
        { "child process without output", ExecutedProcessFailed (SRC_POS, "mkfs.ext3", 1, ""), L"Command \"mkfs.ext3\" returned error 1." },
        { "token code with a text", Pkcs11Exception (CKR_PIN_INCORRECT), L"Password for security token is incorrect." },
        { "token code without one", Pkcs11Exception (CKR_TOKEN_NOT_PRESENT), L"Security token error:\n\nTOKEN NOT PRESENT" },
        { "unknown token code", Pkcs11Exception (0x12345), L"Security token error:\n\n0x12345" },
        // The elevated service's refusals of a user who is not root: what was refused and why.
        { "host refused", HostAccessDenied (SRC_POS, L"/root/v.vrn"), L"The administrator's service refused this file or device, "
            L"because you cannot open it yourself with the access the operation needs:\n/root/v.vrn" },
        { "option refused", MountOptionNotPermitted (SRC_POS, L"suid"), L"The administrator's service refused this filesystem option, "
            L"because a user who is not the administrator may give only options that cannot widen what the mount allows:\nsuid" },
        { "type refused", FilesystemTypeNotPermitted (SRC_POS, L"squashfs"), L"The administrator's service refused to mount this filesystem "
            L"type for you, because it mounts only the common types of volume filesystems for a user who is not the administrator:\nsquashfs" },
        { "mount directory refused", MountPointNotPermitted (SRC_POS, L"/etc"), L"The administrator's service refused this mount directory, "
            L"because it is not a directory of yours reached without symbolic links:\n/etc" },
        { "request refused", RequestNotPermitted (SRC_POS, L"Varnholde::CoreServiceRequest"), L"The administrator's service refused this request, "
            L"because a user who is not the administrator may not send it:\nVarnholde::CoreServiceRequest" },
        { "another user's volume", VolumeOfAnotherUser (SRC_POS, L"/home/v/v.vrn"), L"The administrator's service refused to act on this volume, "
            L"because it is not one that you mounted:\n/home/v/v.vrn" },
        { "not in the table", ParameterIncorrect ("Varnholde::Thread::Join:22"), L"ParameterIncorrect at Varnholde::Thread::Join:22" },
        // By its path, and what to do; a console option, not a menu.
        { "host in use", VolumeHostInUse (SRC_POS, L"/home/u/v.vrn"), L"The host file/device is already in use: a mounted volume or a program"
            L" holds it. Dismount the volume (-d) or close the program, then try again:\n/home/u/v.vrn" },
        { "mount directory in use", MountPointUnavailable (SRC_POS, L"/mnt/v"), L"Mount point is already in use:\n/mnt/v" },
        { "system encryption", PasswordOrMountOptionsIncorrect (SRC_POS), Messages["PASSWORD_OR_KEYFILE_OR_MODE_WRONG"].ToStdWstring()
            + L"\n\nNote: If you are attempting to mount a partition located on an encrypted system drive without pre-boot authentication or to"
            L" mount the encrypted system partition of an operating system that is not running, you can do so with the mount option 'system'"
            L" (-m system)." },
    };

    // Each row is checked on its own, and the streamed Case names the row that fails.
    for (const auto& c : cases)
        EXPECT_EQ (c.Text, Message (c.Thrown)) << c.Case;
}

TEST_F (UserInterfaceTextTest, SystemErrorsShowTheSystemTextTheSubjectAndAHardwareHint)
{
    // Layout: system text, a colon, a newline, then the subject. A missing file gets nothing more.
    EXPECT_EQ (SystemText (ENOENT) + L":\n/x", Message (SystemError (ENOENT, L"/x")));
    // An I/O error gets the same layout plus a blank line and the hardware hint from the message
    // table.
    EXPECT_EQ (SystemText (EIO) + L":\n/dev/sdb\n\n" + Messages["ERR_HARDWARE_ERROR"].ToStdWstring(), Message (SystemError (EIO, L"/dev/sdb")));
}

TEST_F (UserInterfaceTextTest, StandardExceptionsFallBackToTheirTypeName)
{
    // Out of memory has a fixed text of its own.
    EXPECT_EQ (L"Out of memory.", Message (std::bad_alloc()));
    // Any other standard exception falls back to its type name, then "at" and its what() text.
    EXPECT_EQ (L"std::runtime_error at x", Message (std::runtime_error ("x")));
}

TEST_F (UserInterfaceTextTest, HiddenKeyfileWarningComesOnceWithAPasswordError)
{
    // A static flag, so it would outlast this test. The second, plain message shows that producing
    // the first one clears it again.
    Keyfile::HiddenFileSkipped = true;
    const std::wstring first = Message (PasswordIncorrect (SRC_POS));
    const std::wstring second = Message (PasswordIncorrect (SRC_POS));

    // Position 0 means the text begins with the password error, followed by the warning.
    EXPECT_EQ (0u, first.find (L"Incorrect password or not a Varnholde volume.\n\nWarning: Hidden files are present in a keyfile path."));
    EXPECT_EQ (L"Incorrect password or not a Varnholde volume.", second);
}

TEST_F (UserInterfaceTextTest, SizesAndSpeedsInUnitsOf1024)
{
    // Binary units: 1 MB is 1048576 bytes.
    const uint64 MB = 1ULL << 20, GB = 1ULL << 30, TB = 1ULL << 40;
    const struct
    {
        uint64 Value;
        const wchar_t* Size;
        const wchar_t* Speed;
    } cases[] =
    {
        { 0, L"0 B", L"0 B/s" },
        { 1024, L"1024 B", L"1024 B/s" },
        { 1025, L"1 KB", L"1 KB/s" },
        { 1536, L"1 KB", L"1 KB/s" },
        { 999 * 1024, L"999 KB", L"999 KB/s" },
        { 999 * 1024 + 1, L"999 KB", L"1.0 MB/s" },
        { MB, L"1024 KB", L"1.0 MB/s" },
        { MB + MB / 2, L"1.5 MB", L"1.5 MB/s" },
        { 9 * MB, L"9.0 MB", L"9.0 MB/s" },
        { 9 * MB + 1, L"9.0 MB", L"9 MB/s" },
        { 99 * MB, L"99.0 MB", L"99 MB/s" },
        { 99 * MB + 1, L"99 MB", L"99 MB/s" },
        { 999 * MB, L"999 MB", L"999 MB/s" },
        { 999 * MB + 1, L"999 MB", L"1.0 GB/s" },
        { GB + GB / 2, L"1.5 GB", L"1.5 GB/s" },
        { 99 * GB + 1, L"99 GB", L"99 GB/s" },
        { 100 * TB, L"100 TB", L"100 TB/s" },
    };

    // Each value is checked both as a size and as a speed, because the two switch units
    // differently. For example, 999*1024+1 bytes is "999 KB" as a size but "1.0 MB/s" as a speed.
    // Likewise, 1024 and 1048576 stay "1024 B" and "1024 KB" as sizes, while as speeds they show
    // "1024 B/s" and "1.0 MB/s".
    for (const auto& c : cases)
    {
        // Streaming the value names the failing row.
        EXPECT_EQ (c.Size, UI.SizeToString (c.Value).ToStdWstring()) << c.Value;
        EXPECT_EQ (c.Speed, UI.SpeedToString (c.Value).ToStdWstring()) << c.Value;
    }
}

TEST_F (UserInterfaceTextTest, TimeSpansTypesAndExecutableExtensions)
{
    // Boundary rows: seconds run up to 119, minutes start at 120 s, hours at 7200 s and days at
    // 172800 s. Within a unit the count is truncated, so 7199 s is 119 minutes, not 120.
    const struct { uint64 Seconds; const wchar_t* Text; } spans[] =
    {
        { 1, L"1 s" }, { 119, L"119 s" }, { 120, L"2 minutes" }, { 7199, L"119 minutes" },
        { 7200, L"2 hours" }, { 172799, L"47 hours" }, { 172800, L"2 days" },
    };
    for (const auto& c : spans)
        EXPECT_EQ (c.Text, UI.TimeSpanToString (c.Seconds).ToStdWstring()) << c.Seconds;

    // Protection decides the word for a normal volume. With read-only protection it is "Normal";
    // with hidden-volume protection it is "Outer".
    EXPECT_EQ (L"Normal", UI.VolumeTypeToString (VolumeType::Normal, VolumeProtection::ReadOnly));
    EXPECT_EQ (L"Outer", UI.VolumeTypeToString (VolumeType::Normal, VolumeProtection::HiddenVolumeReadOnly));
    EXPECT_EQ (L"Hidden", UI.VolumeTypeToString (VolumeType::Hidden, VolumeProtection::None));
    // An unknown type reads "?".
    EXPECT_EQ (L"?", UI.VolumeTypeToString (VolumeType::Unknown, VolumeProtection::None));

    // Volume time counts 10000000 units per second. This many seconds' worth converts to 0 ticks,
    // which pins the offset between the volume's clock and the DateTime clock.
    EXPECT_EQ (0, UI.VolumeTimeToDateTime (10000000ULL * 11644473600ULL).GetTicks());

    // The extension match ignores case, as "Setup.EXE" shows.
    for (const wchar_t* path : { L"/home/u/Setup.EXE", L"/home/u/lib.dll", L"/home/u/a.sys" })
        EXPECT_TRUE (UI.HasExecutableExtension (VolumePath (path))) << path;
    // Only the final extension counts, so "data.exe.old" does not match. A bare name "exe" has no
    // extension at all.
    for (const wchar_t* path : { L"/home/u/data.exe.old", L"/home/u/exe", L"/home/u/volume.img" })
        EXPECT_FALSE (UI.HasExecutableExtension (VolumePath (path))) << path;
}
