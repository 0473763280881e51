/*
 * Tests FilesystemPath's handling of paths: classifying what a path names, reading its owner,
 * deleting, taking the base name, mapping a partition to its disk, and converting between narrow
 * and wide text. PathKinds builds a fresh temporary directory holding a regular file, a directory,
 * a FIFO, a link to the file and a dangling link, so that each kind can be examined without
 * privileges. Failures are checked for exception type, source position, errno value, and the path
 * named as subject.
 */
#include <cerrno>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/FilesystemPath.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        // A directory holding one object of each kind that needs no privileges.
        class PathKinds
        {
        public:
            PathKinds ()
            {
                std::ofstream (Directory / "file") << "content";
                mkdir ((Directory / "directory").c_str(), 0700);
                mkfifo ((Directory / "fifo").c_str(), 0600);
                symlink ((Directory / "file").c_str(), (Directory / "link-to-file").c_str());
                // The dangling link points at a name that is never created in the directory.
                symlink ((Directory / "missing").c_str(), (Directory / "dangling-link").c_str());
            }

            // Joins a name under the temporary directory, as TemporaryDirectory's own operator/
            // does.
            std::string operator/ (const std::string& name) const { return Directory / name; }

        private:
            // Each PathKinds holds its own TemporaryDirectory for as long as the object lives.
            TemporaryDirectory Directory;
        };

        // Returns the SystemException that GetType throws, so its subject and error code can be
        // compared; if nothing is thrown, the failure is recorded and a default SystemException is
        // returned.
        SystemException SystemExceptionFrom (const FilesystemPath& path)
        {
            try
            {
                path.GetType();
            }
            catch (const SystemException& e)
            {
                return e;
            }
            ADD_FAILURE() << "GetType threw nothing";
            return SystemException();
        }
    }

    TEST (FilesystemPathTest, TypeOfEachKindOfObject)
    {
        PathKinds kinds;
        const struct
        {
            std::string Path;
            // Trailing slashes still name the directory, a link to a file is followed and reports
            // RegularFile, a FIFO falls under Other, and /dev/null is a CharacterDevice.
            FilesystemPathType::Enum Type;
        } cases[] = {
            { kinds / "file", FilesystemPathType::RegularFile },
            { kinds / "directory", FilesystemPathType::Directory },
            { kinds / "directory/", FilesystemPathType::Directory },
            { kinds / "directory///", FilesystemPathType::Directory },
            { "/", FilesystemPathType::Directory },
            { kinds / "link-to-file", FilesystemPathType::RegularFile },
            { kinds / "fifo", FilesystemPathType::Other },
            { "/dev/null", FilesystemPathType::CharacterDevice },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.Path);
            EXPECT_EQ (c.Type, FilesystemPath (c.Path).GetType());
        }

        FilesystemPath file (kinds / "file");
        EXPECT_TRUE (file.IsFile());
        EXPECT_FALSE (file.IsDirectory());
        EXPECT_FALSE (file.IsDevice());
        EXPECT_TRUE (FilesystemPath (kinds / "directory/").IsDirectory());
        // IsDevice answers true for a character device, while IsBlockDevice does not.
        EXPECT_TRUE (FilesystemPath ("/dev/null").IsCharacterDevice());
        EXPECT_TRUE (FilesystemPath ("/dev/null").IsDevice());
        EXPECT_FALSE (FilesystemPath ("/dev/null").IsBlockDevice());
    }

    TEST (FilesystemPathTest, PathThatCannotBeExaminedIsNoKindAndNamedInTheError)
    {
        PathKinds kinds;
        // A dangling link, a trailing slash after a missing name and a path through a regular file
        // each make GetType throw with the path as subject, while every Is test answers false
        // instead of throwing.
        for (const std::string& path : { kinds / "dangling-link", kinds / "missing/", kinds / "file/below" })
        {
            SCOPED_TRACE (path);
            FilesystemPath examined (path);
            EXPECT_THROW_AT (examined.GetType(), SystemException, "Varnholde::FilesystemPath::GetType");
            EXPECT_EQ (std::wstring (examined), SystemExceptionFrom (examined).GetSubject());

            EXPECT_FALSE (examined.IsFile());
            EXPECT_FALSE (examined.IsDirectory());
            EXPECT_FALSE (examined.IsBlockDevice());
            EXPECT_FALSE (examined.IsCharacterDevice());
            EXPECT_FALSE (examined.IsDevice());
        }
        // A missing name gives ENOENT, and a name below a regular file gives ENOTDIR.
        EXPECT_EQ (ENOENT, SystemExceptionFrom (FilesystemPath (kinds / "missing")).GetErrorCode());
        EXPECT_EQ (ENOTDIR, SystemExceptionFrom (FilesystemPath (kinds / "file/below")).GetErrorCode());

        // A text without a multibyte form fails the conversion, and the tests answer no.
        FilesystemPath unconvertible (std::wstring (1, static_cast<wchar_t> (0x110000)));
        EXPECT_THROW (unconvertible.GetType(), StringConversionFailed);
        EXPECT_FALSE (unconvertible.IsFile());
    }

    TEST (FilesystemPathTest, OwnerOfAPath)
    {
        PathKinds kinds;
        // Files made by the test belong to the user running it.
        EXPECT_EQ (getuid(), FilesystemPath (kinds / "file").GetOwner().SystemId);
        EXPECT_EQ (getuid(), FilesystemPath (kinds / "directory/").GetOwner().SystemId);

        try
        {
            FilesystemPath (kinds / "missing").GetOwner();
            ADD_FAILURE() << "GetOwner of a missing path threw nothing";
        }
        catch (const SystemException& e)
        {
            EXPECT_PRED_FORMAT2 (IsSourcePositionOf, e.what(), "Varnholde::FilesystemPath::GetOwner");
            EXPECT_EQ (ENOENT, e.GetErrorCode());
            // Unlike the errors from GetType and Delete, GetOwner's exception names no path: its
            // subject is empty.
            EXPECT_EQ (std::wstring(), e.GetSubject());
        }
    }

    TEST (FilesystemPathTest, DeleteRemovesFilesAndEmptyDirectoriesOnly)
    {
        PathKinds kinds;
        // The inner directory makes directory non-empty.
        mkdir ((kinds / "directory/inner").c_str(), 0700);

        FilesystemPath full (kinds / "directory");
        try
        {
            full.Delete();
            ADD_FAILURE() << "a directory with an entry was deleted";
        }
        catch (const SystemException& e)
        {
            EXPECT_PRED_FORMAT2 (IsSourcePositionOf, e.what(), "Varnholde::FilesystemPath::Delete");
            EXPECT_EQ (ENOTEMPTY, e.GetErrorCode());
            EXPECT_EQ (std::wstring (full), e.GetSubject());
        }

        // Removing inner first empties the directory, so it can then be deleted.
        FilesystemPath (kinds / "directory/inner").Delete();
        full.Delete();
        FilesystemPath (kinds / "file").Delete();
        EXPECT_NE (0, access ((kinds / "directory").c_str(), F_OK));
        EXPECT_NE (0, access ((kinds / "file").c_str(), F_OK));
        // Deleting a file that is already gone throws.
        EXPECT_THROW_AT (FilesystemPath (kinds / "file").Delete(), SystemException, "Varnholde::FilesystemPath::Delete");
    }

    TEST (FilesystemPathTest, BaseName)
    {
        const struct
        {
            const wchar_t* Path;
            const wchar_t* BaseName;
        } cases[] = {
            { L"/dev/sda1", L"sda1" },
            { L"sda1", L"sda1" },
            { L"/mnt/", L"" },
            { L"", L"" },
            { L"/d\u00e9j\u00e0/vu", L"vu" },
        };

        for (const auto& c : cases)
            EXPECT_EQ (std::wstring (c.BaseName), std::wstring (FilesystemPath (c.Path).ToBaseName())) << c.Path;
    }

    // The cases with real device nodes need root; see the root suite.
    TEST (FilesystemPathTest, PartitionWithoutADiskDevice)
    {
        PathKinds kinds;
        // "12345" and the names ending in a digit are not devices (a plain file and a path that
        // does not exist), so each is refused as PartitionDeviceRequired.
        for (const std::string& path : { std::string ("12345"), kinds / "file1", kinds / "missing3" })
        {
            SCOPED_TRACE (path);
            EXPECT_THROW_AT (FilesystemPath (path).ToHostDriveOfPartition(), PartitionDeviceRequired,
                "Varnholde::FilesystemPath::ToHostDriveOfPartition");
        }
        // Any device qualifies; a device without a trailing number comes back unchanged.
        EXPECT_EQ (std::wstring (L"/dev/null"), std::wstring (FilesystemPath ("/dev/null1").ToHostDriveOfPartition()));
        EXPECT_EQ (std::wstring (L"/dev/null"), std::wstring (FilesystemPath ("/dev/null").ToHostDriveOfPartition()));
    }

    TEST (FilesystemPathTest, NarrowAndWideForms)
    {
        std::string narrow = "/tmp/plain";
        FilesystemPath path (narrow);
        // Plain ASCII comes back unchanged in both forms.
        EXPECT_EQ (std::wstring (L"/tmp/plain"), std::wstring (path));
        EXPECT_EQ (narrow, std::string (path));
        // Equality compares the text, so a trailing slash makes two paths differ even when they
        // name the same place.
        EXPECT_TRUE (FilesystemPath (L"/a") == FilesystemPath ("/a"));
        EXPECT_TRUE (FilesystemPath (L"/a") != FilesystemPath ("/a/"));
        // The same unconvertible character also fails conversion to the narrow form.
        EXPECT_THROW (std::string (FilesystemPath (std::wstring (1, static_cast<wchar_t> (0x110000)))), StringConversionFailed);
    }
}
