#ifndef VARNHOLDE_PLATFORM_FILESYSTEMPATH_H
#define VARNHOLDE_PLATFORM_FILESYSTEMPATH_H

#include <list>
#include <string>
#include <sys/types.h>

#include "platform/PlatformBase.h"
#include "platform/SharedPtr.h"

namespace Varnholde
{
    struct FilesystemPathType
    {
        enum Enum
        {
            Other = 0,          // a FIFO, a socket
            RegularFile = 1,
            Directory = 2,
            SymbolicLink = 3,   // GetType follows links and never answers this
            BlockDevice = 4,
            CharacterDevice = 5
        };
    };

    // A numeric user id, as the system reports owners and sets them.
    struct UserId
    {
        UserId () : SystemId (static_cast<uid_t> (-1)) { }
        explicit UserId (uid_t systemId) : SystemId (systemId) { }

        uid_t SystemId;
    };

    // The path of a file, directory or device, held as wide text exactly as
    // given (nothing is normalised). System calls receive its multibyte form
    // in the current locale. Nothing is cached: every query asks the system.
    class FilesystemPath
    {
    public:
        FilesystemPath () { }
        FilesystemPath (const std::wstring& path) : Path (path) { }
        FilesystemPath (const wchar_t* path) : Path (path) { }
        // StringConversionFailed when the text is not valid multibyte text.
        FilesystemPath (const std::string& path);
        FilesystemPath (const char* path);
        virtual ~FilesystemPath () { }

        operator std::wstring () const { return Path; }
        // StringConversionFailed when the text has no multibyte form.
        operator std::string () const;
        bool operator== (const FilesystemPath& other) const { return Path == other.Path; }
        bool operator!= (const FilesystemPath& other) const { return Path != other.Path; }

        // What the path names after following links; SystemException (the
        // path as subject) when it cannot be examined. Trailing "/" of a
        // text longer than two characters are ignored ("/tmp/" is "/tmp").
        FilesystemPathType::Enum GetType () const;
        UserId GetOwner () const;
        // Removes the file, or the empty directory, the path names.
        void Delete () const;
        // The text after the last "/"; empty when the text ends in "/".
        FilesystemPath ToBaseName () const;
        // The disk that holds the partition the path names: /dev/sdb2 ->
        // /dev/sdb, /dev/nvme0n1p2 -> /dev/nvme0n1, /dev/loop0p1 -> /dev/loop0;
        // a disk without a trailing number comes back unchanged.
        // PartitionDeviceRequired when no such disk device exists.
        FilesystemPath ToHostDriveOfPartition () const;

        // Never throw: a path that cannot be examined is none of these.
        bool IsFile () const { return IsOfType (FilesystemPathType::RegularFile); }
        bool IsDirectory () const { return IsOfType (FilesystemPathType::Directory); }
        bool IsBlockDevice () const { return IsOfType (FilesystemPathType::BlockDevice); }
        bool IsCharacterDevice () const { return IsOfType (FilesystemPathType::CharacterDevice); }
        bool IsDevice () const { return IsBlockDevice() || IsCharacterDevice(); }

    protected:
        bool IsOfType (FilesystemPathType::Enum type) const;

        std::wstring Path;
    };

    // Names of FilesystemPath that say what a path should name.
    typedef FilesystemPath FilePath;
    typedef FilesystemPath DirectoryPath;
    typedef FilesystemPath DevicePath;

    typedef std::list<SharedPtr<FilePath> > FilePathList;
}

#endif
