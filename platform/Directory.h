#ifndef VARNHOLDE_PLATFORM_DIRECTORY_H
#define VARNHOLDE_PLATFORM_DIRECTORY_H

#include "platform/FilesystemPath.h"

namespace Varnholde
{
    // Directories: creating, listing, and joining a directory with a name.
    class Directory
    {
    public:
        // The path with "/" appended unless it ends in one; empty stays empty.
        static DirectoryPath AppendSeparator (const DirectoryPath& path);
        // Creates the last component only, with mode 0700 less the umask;
        // an existing directory or a missing parent is a SystemException.
        static void Create (const DirectoryPath& path);
        // The entries in the order the system lists them, each as the
        // directory path, one "/" and the entry's name. Without the flag
        // every entry comes back, "." and ".." included; with it only the
        // entries that are regular files after following links.
        static FilePathList GetFilePaths (const DirectoryPath& path, bool regularFilesOnly);

    private:
        Directory () = delete;
    };
}

#endif
