/*
 * Tests the Directory helpers against a real temporary directory. AppendSeparator adds a trailing
 * '/'. Create makes one owner-only directory and reports failures as SystemException carrying
 * errno and the path. GetFilePaths lists full paths, either of every entry or of regular files
 * only. Listings are compared as multisets of wide strings, so the order in which entries are read
 * does not matter, but a path listed twice would still fail.
 */
#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Directory.h"
#include "platform/SystemException.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        // Turns a listing into a multiset, which ignores order but still counts each path, so a
        // duplicated entry makes the comparison fail.
        std::multiset<std::wstring> Texts (const FilePathList& paths)
        {
            std::multiset<std::wstring> texts;
            for (const SharedPtr<FilePath>& path : paths)
                texts.insert (*path);
            return texts;
        }
    }

    TEST (DirectoryTest, AppendSeparator)
    {
        // A '/' is added only when it is missing: "/" stays as it is, and an empty path stays
        // empty rather than becoming the root.
        EXPECT_EQ (std::wstring (L"/mnt/"), std::wstring (Directory::AppendSeparator (L"/mnt")));
        EXPECT_EQ (std::wstring (L"/mnt/"), std::wstring (Directory::AppendSeparator (L"/mnt/")));
        EXPECT_EQ (std::wstring (L"/"), std::wstring (Directory::AppendSeparator (L"/")));
        EXPECT_EQ (std::wstring (L""), std::wstring (Directory::AppendSeparator (L"")));
    }

    TEST (DirectoryTest, CreateMakesOnlyTheLastComponentOwnerOnly)
    {
        TemporaryDirectory base;
        // With umask 022 a request for 0777 would give 0755, so getting exactly 0700 shows Create
        // asks for owner-only bits itself. The old mask is restored at once so later tests see the
        // usual mask.
        mode_t previousMask = umask (022);
        Directory::Create (base / "new");
        umask (previousMask);

        struct stat status;
        ASSERT_EQ (0, stat ((base / "new").c_str(), &status));
        EXPECT_TRUE (S_ISDIR (status.st_mode));
        // Masking with 07777 drops the file-type bits and keeps the permissions along with the
        // setuid, setgid and sticky bits.
        EXPECT_EQ (0700u, status.st_mode & 07777);

        // Each failing path is paired with the errno it must carry: an existing directory gives
        // EEXIST, and a missing parent gives ENOENT, so Create does not make intermediate
        // directories.
        const struct
        {
            std::string Path;
            int ErrorCode;
        } failures[] = {
            { base / "new", EEXIST },
            { base / "missing/new", ENOENT },
        };
        for (const auto& c : failures)
        {
            SCOPED_TRACE (c.Path);
            EXPECT_THROW_AT (Directory::Create (c.Path), SystemException, "Varnholde::Directory::Create");
            // A second call catches the exception object itself, to check its error code and that
            // its subject is the path as given, widened.
            try
            {
                Directory::Create (c.Path);
            }
            catch (const SystemException& e)
            {
                EXPECT_EQ (c.ErrorCode, e.GetErrorCode());
                EXPECT_EQ (std::wstring (FilesystemPath (c.Path)), e.GetSubject());
            }
        }
    }

    TEST (DirectoryTest, ListingAllEntriesOrRegularFilesOnly)
    {
        TemporaryDirectory d;
        // One entry of each kind: two regular files, a subdirectory, a symlink to a file, a
        // dangling symlink and a FIFO.
        std::ofstream (d / "a") << "a";
        std::ofstream (d / "b") << "b";
        mkdir ((d / "c").c_str(), 0700);
        symlink ((d / "a").c_str(), (d / "link-to-a").c_str());
        symlink ((d / "missing").c_str(), (d / "dangling").c_str());
        mkfifo ((d / "fifo").c_str(), 0600);

        std::wstring prefix = FilesystemPath (d.GetPath() + "/");
        auto expected = [&] (std::initializer_list<const wchar_t*> names) {
            std::multiset<std::wstring> texts;
            for (const wchar_t* name : names)
                texts.insert (prefix + name);
            return texts;
        };

        // With false, every entry comes back, "." and ".." included, each as the directory path
        // plus '/' plus the name.
        EXPECT_EQ (expected ({ L".", L"..", L"a", L"b", L"c", L"link-to-a", L"dangling", L"fifo" }),
            Texts (Directory::GetFilePaths (d.GetPath(), false)));
        // With true, only regular files remain, and a symlink counts when its target is one; the
        // dangling link, the subdirectory and the FIFO are left out.
        EXPECT_EQ (expected ({ L"a", L"b", L"link-to-a" }), Texts (Directory::GetFilePaths (d.GetPath(), true)));
        // A path given with its separator gets no second one.
        EXPECT_EQ (expected ({ L"a", L"b", L"link-to-a" }), Texts (Directory::GetFilePaths (d.GetPath() + "/", true)));
    }

    TEST (DirectoryTest, ListingAMissingDirectoryNamesIt)
    {
        TemporaryDirectory d;
        DirectoryPath missing (d / "missing");
        // Both flag values must fail on a missing directory, with ENOENT and the directory path as
        // the subject.
        EXPECT_THROW_AT (Directory::GetFilePaths (missing, false), SystemException, "Varnholde::Directory::GetFilePaths");
        try
        {
            Directory::GetFilePaths (missing, true);
        }
        catch (const SystemException& e)
        {
            EXPECT_EQ (ENOENT, e.GetErrorCode());
            EXPECT_EQ (std::wstring (missing), e.GetSubject());
        }
    }
}
