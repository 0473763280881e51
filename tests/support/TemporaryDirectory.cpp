/*
 * Creates a uniquely named directory with mkdtemp under $TMPDIR, or under /tmp when TMPDIR is
 * unset or empty. The destructor removes it recursively and reports a failed removal as a
 * non-fatal test failure, instead of throwing from a destructor.
 */
#include "tests/support/TemporaryDirectory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace Varnholde
{
    TemporaryDirectory::TemporaryDirectory ()
    {
        const char* base = std::getenv ("TMPDIR");
        std::string pattern = std::string (base && *base ? base : "/tmp") + "/varnholde-test-XXXXXX";

        // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer
        // rather than the string's own storage.
        std::vector<char> name (pattern.begin(), pattern.end());
        name.push_back ('\0');
        if (!mkdtemp (name.data()))
            throw std::runtime_error ("mkdtemp " + pattern + ": " + std::strerror (errno));

        // absolute() makes the path absolute even when TMPDIR is relative.
        Path = std::filesystem::absolute (name.data()).string();
    }

    TemporaryDirectory::~TemporaryDirectory ()
    {
        std::error_code error;
        std::filesystem::remove_all (Path, error);
        if (error)
            ADD_FAILURE() << "cannot remove " << Path << ": " << error.message();
    }

    bool PathExists (const std::string& path)
    {
        struct stat status;
        // lstat does not follow a symbolic link in the last component, so a dangling link still
        // counts.
        return lstat (path.c_str(), &status) == 0;
    }
}
