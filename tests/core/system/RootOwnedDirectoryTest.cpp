/*
 * Tests for RootOwnedDirectory, which first decides whether a path may be used at all, from the
 * owner and mode of the directory and of each directory above it and from whether links are on the
 * way, and then makes or removes single entries inside it. Each test builds a small tree in a
 * temporary directory and checks which paths are accepted, where entries land and what they look
 * like afterwards.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "core/system/RootOwnedDirectory.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        // Makes a directory with exactly the given mode and owner and group 0. A failed step is
        // recorded as a test failure, but the path is still returned, so rows can be built inline.
        std::string MakeDirectory (const std::string& path, mode_t mode, uid_t owner = 0)
        {
            std::filesystem::create_directory (path);
            // chmod is needed after create_directory because creation is subject to the umask,
            // which would strip modes such as 0777 or the sticky bit in 01777.
            EXPECT_EQ (0, chmod (path.c_str(), mode));
            EXPECT_EQ (0, chown (path.c_str(), owner, 0));
            return path;
        }
    }

    // Root makes and removes directories only in one that nobody else can
    // change, reached without links; where others may write, only a sticky
    // directory on the way counts, or the directory itself when asked.
    TEST (RootOwnedDirectoryTest, OnlyADirectoryOfRootsAloneReachedWithoutLinksIsTaken)
    {
        TemporaryDirectory directory;
        const std::string base = directory.GetPath();
        const std::string privateDirectory = MakeDirectory (base + "/private", 0755);
        const std::string sticky = MakeDirectory (base + "/sticky", 01777);
        const std::string underSticky = MakeDirectory (sticky + "/private", 0755);
        const std::string open = MakeDirectory (base + "/open", 0777);
        const std::string underOpen = MakeDirectory (open + "/private", 0755);
        std::filesystem::create_directory_symlink (privateDirectory, base + "/link");

        // Worked cases: underSticky is accepted because its writable parent is sticky. open (0777,
        // not sticky) is refused even with StickyAllowed set. group (0775) and a directory owned
        // by 1234 are refused. Both link paths, a missing path and a relative name are refused
        // too.
        const struct { std::string Path; bool StickyAllowed; bool Taken; } rows[] = {
            { privateDirectory, false, true },
            { privateDirectory, true, true },
            { base + "//private/./", false, true },
            { underSticky, false, true },
            { sticky, true, true },
            { sticky, false, false },
            { open, true, false },
            { underOpen, false, false },
            { MakeDirectory (base + "/group", 0775), false, false },
            { MakeDirectory (base + "/user's", 0755, 1234), true, false },
            { base + "/link", false, false },
            { base + "/link/.", false, false },
            { base + "/missing", false, false },
            { "private", false, false },
        };
        for (const auto& row : rows)
        {
            if (row.Taken)
                EXPECT_NO_THROW (RootOwnedDirectory (DirectoryPath (row.Path), row.StickyAllowed)) << row.Path;
            else
                EXPECT_THROW (RootOwnedDirectory (DirectoryPath (row.Path), row.StickyAllowed), MountPointNotPermitted) << row.Path;
        }

        // The doubled slash and trailing "/./" are dropped, so the entry path is privateDirectory
        // followed by "/v1".
        EXPECT_EQ (privateDirectory + "/v1", static_cast<std::string> (RootOwnedDirectory (DirectoryPath (base + "//private/./"), false).GetEntryPath ("v1")));
    }

    // A directory made is the one given, with exactly that owner and mode;
    // a name taken already (a link too) is left as it is.
    TEST (RootOwnedDirectoryTest, DirectoriesAreMadeAndRemovedByTheNameInItAlone)
    {
        TemporaryDirectory directory;
        const std::string prefix = MakeDirectory (directory / "media", 0755);
        const std::string elsewhere = MakeDirectory (directory / "elsewhere", 0755);
        // v2 is a symlink that leads out to elsewhere, used to check that names are not followed.
        std::filesystem::create_directory_symlink (elsewhere, prefix + "/v2");
        const RootOwnedDirectory media (DirectoryPath (prefix), false);

        ASSERT_TRUE (media.CreateDirectory ("v1", 0700, 1234, 5678));
        struct stat status;
        ASSERT_EQ (0, lstat ((prefix + "/v1").c_str(), &status));
        EXPECT_TRUE (S_ISDIR (status.st_mode));
        EXPECT_EQ (0700u, status.st_mode & 07777);
        EXPECT_EQ (1234u, status.st_uid);
        EXPECT_EQ (5678u, status.st_gid);
        // An existing name gives false and is left as it was, with the owner still 1234 rather
        // than 0.
        EXPECT_FALSE (media.CreateDirectory ("v1", 0500, 0, 0));
        ASSERT_EQ (0, lstat ((prefix + "/v1").c_str(), &status));
        EXPECT_EQ (1234u, status.st_uid);

        EXPECT_FALSE (media.CreateDirectory ("v2", 0700, 1234, 5678));
        // Removal refuses the link with ENOTDIR instead of following it, so the link itself
        // survives.
        EXPECT_THROW_EXACTLY (media.RemoveDirectory ("v2"), SystemException, EXPECT_EQ (ENOTDIR, caughtException.GetErrorCode()));
        EXPECT_TRUE (std::filesystem::is_symlink (prefix + "/v2"));

        media.RemoveDirectory ("v1");
        EXPECT_FALSE (std::filesystem::exists (prefix + "/v1"));
        EXPECT_THROW_EXACTLY (media.RemoveDirectory ("v1"), SystemException, EXPECT_EQ (ENOENT, caughtException.GetErrorCode()));

        // Names that are empty, dot entries or hold a slash are refused by both operations. The
        // check at 709 shows "../elsewhere" reached nothing.
        for (const char* name : { "", ".", "..", "a/b", "../elsewhere" })
        {
            EXPECT_THROW (media.CreateDirectory (name, 0700, 0, 0), ParameterIncorrect) << name;
            EXPECT_THROW (media.RemoveDirectory (name), ParameterIncorrect) << name;
        }
        EXPECT_TRUE (std::filesystem::is_directory (elsewhere));
    }
}
