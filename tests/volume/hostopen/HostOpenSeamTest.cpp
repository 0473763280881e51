/*
 * Checks how Volume::Open handles failures to open its host, with the linker wrapper below sitting
 * between the volume and File::Open. For the one host path stored in Seam, the wrapper records the
 * mode, share mode and flags of each open. While queued error numbers remain, it fails the open
 * with the next one; otherwise it calls the real File::Open, and it passes every other path
 * straight through. SetUp creates the host and then points the seam at it, and TearDown clears the
 * seam. Each test queues failures, opens a volume, and compares the thrown outcome and the
 * recorded calls with the rows it expects.
 */
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/File.h"
#include "platform/SystemException.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/volume/hostopen/SeamVolumeHost.h"
#include "tests/volume/VolumeOpening.h"
#include "volume/Volume.h"
#include "volume/VolumeExceptions.h"

// A host that another user holds exclusively makes open fail with EAGAIN,
// which no file on this kernel does by itself. This binary routes
// File::Open through a seam (linked with --wrap) that fails the opens a
// test asks it to fail, and records every open of a volume host.
namespace Varnholde
{
    namespace
    {
        // Stores the enums as int so that gtest can compare the recorded calls and print them
        // through the operator<< below.
        struct OpenCall
        {
            int Mode;
            int Share;
            int Flags;
            bool operator== (const OpenCall& other) const { return Mode == other.Mode && Share == other.Share && Flags == other.Flags; }
        };

        std::ostream& operator<< (std::ostream& stream, const OpenCall& call)
        {
            return stream << "{ mode " << call.Mode << ", share " << call.Share << ", flags " << call.Flags << " }";
        }

        struct HostOpenSeam
        {
            std::wstring HostPath;          // the only path the seam touches
            std::vector<int> Failures;      // error numbers of the next opens, in order
            std::vector<OpenCall> Calls;
        };

        // A namespace-scope object because the wrapper is a free function reached from inside
        // Volume::Open and has no other way to reach the test's state.
        HostOpenSeam Seam;
    }

    // The asm labels bind these declarations to the __real_ and __wrap_ symbols that GNU ld's
    // --wrap creates for File::Open. Callers of File::Open reach WrappedFileOpen, and RealFileOpen
    // reaches the original. The File pointer stands in for the object that Open was called on.
    void RealFileOpen (File* file, const FilePath& path, File::FileOpenMode::Enum mode, File::FileShareMode::Enum shareMode,
        File::FileOpenFlags::Enum flags)
        asm ("__real__ZN9Varnholde4File4OpenERKNS_14FilesystemPathENS0_12FileOpenMode4EnumENS0_13FileShareMode4EnumENS0_13FileOpenFlags4EnumE");
    void WrappedFileOpen (File* file, const FilePath& path, File::FileOpenMode::Enum mode, File::FileShareMode::Enum shareMode,
        File::FileOpenFlags::Enum flags)
        asm ("__wrap__ZN9Varnholde4File4OpenERKNS_14FilesystemPathENS0_12FileOpenMode4EnumENS0_13FileShareMode4EnumENS0_13FileOpenFlags4EnumE");

    void WrappedFileOpen (File* file, const FilePath& path, File::FileOpenMode::Enum mode, File::FileShareMode::Enum shareMode,
        File::FileOpenFlags::Enum flags)
    {
        if (std::wstring (path) == Seam.HostPath)
        {
            // Recorded before a failure is raised, so failed attempts also appear in Calls.
            Seam.Calls.push_back (OpenCall { mode, shareMode, flags });
            if (!Seam.Failures.empty())
            {
                // errno is set before the exception is built; OtherFailuresPassUnchanged expects
                // GetErrorCode to equal the queued number.
                errno = Seam.Failures.front();
                // Failures are taken from the front, so { EAGAIN, EAGAIN } fails the first open
                // and its retry.
                Seam.Failures.erase (Seam.Failures.begin());
                throw SystemException (SRC_POS, std::wstring (path));
            }
        }

        RealFileOpen (file, path, mode, shareMode, flags);
    }

    class HostOpenSeamTest : public ::testing::Test
    {
    protected:
        void SetUp () override
        {
            // The host is created while the seam still has no path, so its own opens are neither
            // recorded nor failed.
            MakeSeamVolumeHost (HostPath);

            Seam = HostOpenSeam();
            Seam.HostPath = FilesystemPath (HostPath);
        }

        void TearDown () override
        {
            Seam = HostOpenSeam();
        }

        void Open (Volume& volume, bool sharedAccessAllowed, VolumeProtection::Enum protection = VolumeProtection::None, bool preserveTimestamps = true)
        {
            volume.Open (VolumePath (FilesystemPath (HostPath)), preserveTimestamps, PasswordOf ("password"), SharedPtr<KeyfileList>(), protection, SharedPtr<VolumePassword>(), SharedPtr<KeyfileList>(), sharedAccessAllowed);
        }

        TemporaryDirectory Directory;
        const std::string HostPath = Directory / "host";
    };

    // A host is always opened as one, never waiting for a FIFO's writer.
    const File::FileOpenFlags::Enum PreservedHostFlags = static_cast<File::FileOpenFlags::Enum> (File::FileOpenFlags::FileOrBlockDevice
        | File::FileOpenFlags::PreserveTimestamps);
    // Used when preserveTimestamps is false; it matches PreservedHostFlags without
    // PreserveTimestamps.
    const File::FileOpenFlags::Enum HostFlags = File::FileOpenFlags::FileOrBlockDevice;

    TEST_F (HostOpenSeamTest, ABusyHostIsInUseUnlessSharedAccessIsAllowed)
    {
        Seam.Failures = { EAGAIN };
        Volume volume;
        // Without shared access, a busy host becomes VolumeHostInUse, raised from Volume::Open,
        // and no file is kept. Calls shows that the host was opened only once, with no retry.
        EXPECT_THROW_AT (Open (volume, false), VolumeHostInUse, "Varnholde::Volume::Open");
        EXPECT_FALSE (volume.GetFile());
        EXPECT_EQ (std::vector<OpenCall> ({ { File::FileOpenMode::ExistingReadWrite, File::FileShareMode::ShareNone, PreservedHostFlags } }),
            Seam.Calls);
    }

    // With shared access the host is opened again, in the same mode and
    // with the same flags, ignoring the other user's lock.
    TEST_F (HostOpenSeamTest, SharedAccessOpensABusyHostAgain)
    {
        // Each row expects two opens: the first with the protection's own share mode, and a retry
        // with ShareReadWriteIgnoreLock. The retry keeps the first open's mode and flags, and the
        // ReadOnly row also checks the flags without PreserveTimestamps.
        const struct { VolumeProtection::Enum Protection; bool Preserve; OpenCall First; OpenCall Second; } rows[] = {
            { VolumeProtection::None, true,
                { File::FileOpenMode::ExistingReadWrite, File::FileShareMode::ShareNone, PreservedHostFlags },
                { File::FileOpenMode::ExistingReadWrite, File::FileShareMode::ShareReadWriteIgnoreLock, PreservedHostFlags } },
            { VolumeProtection::ReadOnly, false,
                { File::FileOpenMode::ExistingReadOnly, File::FileShareMode::ShareRead, HostFlags },
                { File::FileOpenMode::ExistingReadOnly, File::FileShareMode::ShareReadWriteIgnoreLock, HostFlags } },
        };

        for (const auto& row : rows)
        {
            // The seam outlives each row, so the calls and failures left by the last row are reset
            // here.
            Seam.Calls.clear();
            Seam.Failures = { EAGAIN };
            Volume volume;
            Open (volume, true, row.Protection, row.Preserve);
            EXPECT_TRUE (volume.GetFile());
            EXPECT_EQ (std::vector<OpenCall> ({ row.First, row.Second }), Seam.Calls);
        }
    }

    TEST_F (HostOpenSeamTest, OtherFailuresPassUnchanged)
    {
        const struct { std::vector<int> Failures; bool Shared; int ErrorCode; size_t Calls; } rows[] = {
            { { EACCES }, true, EACCES, 1 },
            { { EACCES }, false, EACCES, 1 },
            // Busy again on the second try.
            { { EAGAIN, EAGAIN }, true, EAGAIN, 2 },
        };

        for (const auto& row : rows)
        {
            Seam.Calls.clear();
            Seam.Failures = row.Failures;
            Volume volume;
            try
            {
                Open (volume, row.Shared);
                ADD_FAILURE() << "nothing thrown";
            }
            catch (const SystemException& e)
            {
                // The exception must be exactly SystemException, not a type derived from it, so
                // that an unrelated failure is not turned into VolumeHostInUse.
                EXPECT_EQ (typeid (SystemException), typeid (e));
                EXPECT_EQ (row.ErrorCode, e.GetErrorCode());
                EXPECT_EQ (std::wstring (FilesystemPath (HostPath)), e.GetSubject());
            }
            EXPECT_EQ (row.Calls, Seam.Calls.size());
        }
    }
}
