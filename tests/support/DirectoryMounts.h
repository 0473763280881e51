#ifndef VARNHOLDE_TESTS_SUPPORT_DIRECTORYMOUNTS_H
#define VARNHOLDE_TESTS_SUPPORT_DIRECTORYMOUNTS_H

#include <string>

namespace Varnholde
{
    // The filesystems that a test, or the code under test, mounts on a
    // directory of the test's own: the destructor unmounts every one then
    // mounted there, newest first, also after a failed test. Made before the
    // mount, it also catches one that the code failed to report; it goes
    // before the directory and the device that it mounts.
    //     TemporaryDirectory directory;
    //     DirectoryMounts mounts (directory / "mnt");
    class DirectoryMounts
    {
    public:
        explicit DirectoryMounts (const std::string& directory) : Directory (directory) { }
        DirectoryMounts (const DirectoryMounts&) = delete;
        DirectoryMounts& operator= (const DirectoryMounts&) = delete;
        ~DirectoryMounts ();

    private:
        std::string Directory;
    };
}

#endif
