/*
 * Turns a path held as wide text into its multibyte form for system calls, and answers each
 * question about what it names by calling stat again. GetType classifies the target after
 * following links. The Is queries wrap GetType and turn any failure into false.
 * ToHostDriveOfPartition uses IsDevice to test the disk names it derives from a partition path.
 * Delete and GetOwner use the text exactly as given, with no trimming of a trailing "/".
 */
#include "platform/FilesystemPath.h"

#include <cctype>
#include <cstdio>
#include <sys/stat.h>

#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    FilesystemPath::FilesystemPath (const std::string& path) : Path (StringConverter::ToWide (path))
    {
    }

    FilesystemPath::FilesystemPath (const char* path) : Path (StringConverter::ToWide (path))
    {
    }

    FilesystemPath::operator std::string () const
    {
        return StringConverter::ToSingle (Path);
    }

    FilesystemPathType::Enum FilesystemPath::GetType () const
    {
        std::wstring examined = Path;
        // Trailing "/" are trimmed only for text longer than two characters: "/tmp/" has its last
        // non-slash at index 3, so it is cut to "/tmp".
        if (examined.size() > 2 && examined.back() == L'/')
            examined.erase (examined.find_last_not_of (L'/') + 1);

        std::string narrowPath = StringConverter::ToSingle (examined);
        struct stat status;
        if (stat (narrowPath.c_str(), &status) != 0)
            throw SystemException (SRC_POS, Path);

        switch (status.st_mode & S_IFMT)
        {
        case S_IFREG: return FilesystemPathType::RegularFile;
        case S_IFDIR: return FilesystemPathType::Directory;
        case S_IFCHR: return FilesystemPathType::CharacterDevice;
        case S_IFBLK: return FilesystemPathType::BlockDevice;
        default: return FilesystemPathType::Other;
        }
    }

    UserId FilesystemPath::GetOwner () const
    {
        std::string narrowPath = *this;
        struct stat status;
        if (stat (narrowPath.c_str(), &status) != 0)
            throw SystemException (SRC_POS);

        return UserId (status.st_uid);
    }

    void FilesystemPath::Delete () const
    {
        std::string narrowPath = *this;
        // remove unlinks a file or removes an empty directory; anything else fails with errno set
        // for the exception.
        if (remove (narrowPath.c_str()) == -1)
            throw SystemException (SRC_POS, Path);
    }

    FilesystemPath FilesystemPath::ToBaseName () const
    {
        // "/dev/sdb2" gives "sdb2"; text with no "/" comes back whole.
        size_t lastSeparator = Path.rfind (L'/');
        if (lastSeparator == std::wstring::npos)
            return *this;

        return FilesystemPath (Path.substr (lastSeparator + 1));
    }

    FilesystemPath FilesystemPath::ToHostDriveOfPartition () const
    {
        std::string partition = *this;
        // For "/dev/sdb2", the cut text "/dev/sdb" is itself a device and is returned at once.
        std::string drive = StringConverter::RemoveTrailingNumber (partition);

        FilesystemPath drivePath (drive);
        if (drivePath.IsDevice())
            return drivePath;

        // A disk whose own name ends in a digit (nvme0n1, mmcblk0, loop0)
        // puts a "p" between that digit and the partition number.
        bool numberCut = drive.size() < partition.size();
        // numberCut ensures a digit was actually removed, so a path that ended in "p" to begin
        // with is never shortened. Example: "/dev/nvme0n1p2" is cut to "/dev/nvme0n1p", which is
        // not a device; it ends in "p" after the digit "1", so "/dev/nvme0n1" is tried.
        if (numberCut && drive.size() >= 2 && drive.back() == 'p'
            && std::isdigit (static_cast<unsigned char> (drive[drive.size() - 2])))
        {
            FilesystemPath diskPath (drive.substr (0, drive.size() - 1));
            if (diskPath.IsDevice())
                return diskPath;
        }

        throw PartitionDeviceRequired (SRC_POS);
    }

    bool FilesystemPath::IsOfType (FilesystemPathType::Enum type) const
    {
        // Catching everything is what keeps IsFile, IsDevice and the others from throwing, even
        // for a path that is missing or has no multibyte form.
        try
        {
            return GetType() == type;
        }
        catch (...)
        {
            return false;
        }
    }
}
