#include "core/mount/MountRecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/system/RootOwnedDirectory.h"
#include "platform/MemoryStream.h"
#include "platform/PlatformExceptions.h"
#include "platform/Serializer.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        // A record is small; anything larger is none of ours.
        const off_t MaxRecordSize = 64 * 1024;

        const std::string RecordSuffix = ".record";

        // Root's, written by root alone, and no other name leads to it. The
        // group's read bit is the mask of the entry that lets the volume's
        // owner read it.
        bool IsRootsAlone (int file)
        {
            struct stat status;
            return fstat (file, &status) == 0 && S_ISREG (status.st_mode) && status.st_uid == 0 && status.st_nlink == 1
                && (status.st_mode & 07777 & ~S_IRGRP) == (S_IRUSR | S_IWUSR) && status.st_size <= MaxRecordSize;
        }

        // Lets the user for whom the volume was mounted read the record, and
        // nobody else: its own list then names the slot and the volume of
        // what a crash left, which are of no other user's concern. Where
        // the filesystem keeps no access lists, the record stays root's to
        // read alone, and the user's list says less.
        void LetOwnerRead (int file, uid_t owner)
        {
            if (owner == 0)
                return;
            const std::string text = "u::rw-,u:" + std::to_string (owner) + ":r--,g::---,m::r--,o::---";
            const acl_t access = acl_from_text (text.c_str());
            if (!access)
                throw SystemException (SRC_POS);
            const int result = acl_set_fd (file, access);
            const int error = errno;
            acl_free (access);
            if (result == -1 && error != ENOTSUP)
            {
                errno = error;
                throw SystemException (SRC_POS);
            }
        }

        // The directory that holds the auxiliary directory, and the latter's name.
        bool SplitAuxMountPoint (const DirectoryPath& auxMountPoint, std::string& parent, std::string& name)
        {
            const std::string path = auxMountPoint;
            const size_t lastSlash = path.rfind ('/');
            if (lastSlash == std::string::npos || lastSlash + 1 == path.size())
                return false;
            parent = lastSlash == 0 ? "/" : path.substr (0, lastSlash);
            name = path.substr (lastSlash + 1);
            return true;
        }
    }

    MountRecord::MountRecord (int directory, int file, const DirectoryPath& auxMountPoint, const std::string& name)
        : Directory (directory), File (file), AuxMountPoint (auxMountPoint), Name (name)
    {
    }

    MountRecord::~MountRecord ()
    {
        close (File);
        close (Directory);
    }

    std::unique_ptr<MountRecord> MountRecord::Create (const RootOwnedDirectory& directory, const std::string& auxName, VolumeSlotNumber slotNumber,
        const std::wstring& volumePath, uid_t owner, dev_t hostDevice, ino_t hostInode)
    {
        const int directoryDescriptor = open (directory.GetDescriptorPath().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (directoryDescriptor == -1)
            throw SystemException (SRC_POS, directory.GetEntryPath (auxName));

        const std::string name = GetRecordName (auxName);
        const int file = openat (directoryDescriptor, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (file == -1)
        {
            const int error = errno;
            close (directoryDescriptor);
            if (error == EEXIST)
                return nullptr;
            errno = error;
            throw SystemException (SRC_POS, directory.GetEntryPath (name));
        }

        // The mode asked for may have lost bits to the umask; a record must be exactly root's.
        std::unique_ptr<MountRecord> record (new MountRecord (directoryDescriptor, file, directory.GetEntryPath (auxName), name));
        if (fchown (file, 0, 0) == -1 || fchmod (file, S_IRUSR | S_IWUSR) == -1)
        {
            const int error = errno;
            unlinkat (directoryDescriptor, name.c_str(), 0);
            errno = error;
            throw SystemException (SRC_POS, directory.GetEntryPath (name));
        }

        record->SlotNumber = slotNumber;
        record->VolumePath = volumePath;
        record->Owner = owner;
        record->HostDevice = hostDevice;
        record->HostInode = hostInode;
        try
        {
            LetOwnerRead (file, owner);
            record->Write();
        }
        catch (...)
        {
            record->Remove();
            throw;
        }
        return record;
    }

    std::unique_ptr<MountRecord> MountRecord::Open (const DirectoryPath& auxMountPoint)
    {
        std::string parent;
        std::string auxName;
        if (!SplitAuxMountPoint (auxMountPoint, parent, auxName))
            return nullptr;

        int directoryDescriptor = -1;
        try
        {
            const RootOwnedDirectory directory ((DirectoryPath (parent)), true);
            directoryDescriptor = open (directory.GetDescriptorPath().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        catch (const std::exception&)
        {
            return nullptr;
        }
        if (directoryDescriptor == -1)
            return nullptr;

        std::unique_ptr<MountRecord> record = OpenAt (directoryDescriptor, auxName, auxMountPoint);
        close (directoryDescriptor);
        return record;
    }

    std::unique_ptr<MountRecord> MountRecord::OpenAt (int directory, const std::string& auxName, const DirectoryPath& auxMountPoint)
    {
        const int directoryDescriptor = fcntl (directory, F_DUPFD_CLOEXEC, 0);
        if (directoryDescriptor == -1)
            return nullptr;

        // The volume's owner reads it: it can neither change nor remove it.
        const std::string name = GetRecordName (auxName);
        int file = openat (directoryDescriptor, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file == -1 && errno == EACCES && geteuid() != 0)
            file = openat (directoryDescriptor, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file == -1 || !IsRootsAlone (file))
        {
            if (file != -1)
                close (file);
            close (directoryDescriptor);
            return nullptr;
        }

        std::unique_ptr<MountRecord> record (new MountRecord (directoryDescriptor, file, auxMountPoint, name));
        try
        {
            record->Read();
        }
        catch (const std::exception&)
        {
            return nullptr;
        }
        return record;
    }

    std::list<DirectoryPath> MountRecord::FindAll (const std::string& tempDirectory, const std::string& auxNamePrefix)
    {
        std::list<DirectoryPath> auxMountPoints;
        DIR* const directory = opendir (tempDirectory.c_str());
        if (!directory)
            return auxMountPoints;

        while (const dirent* entry = readdir (directory))
        {
            const std::string name = entry->d_name;
            if (name.size() <= auxNamePrefix.size() + RecordSuffix.size() || name.compare (0, auxNamePrefix.size(), auxNamePrefix) != 0
                || name.compare (name.size() - RecordSuffix.size(), RecordSuffix.size(), RecordSuffix) != 0)
            {
                continue;
            }
            const std::string auxName = name.substr (0, name.size() - RecordSuffix.size());
            auxMountPoints.push_back (DirectoryPath ((tempDirectory == "/" ? tempDirectory : tempDirectory + "/") + auxName));
        }
        closedir (directory);
        return auxMountPoints;
    }

    void MountRecord::Read ()
    {
        std::vector<byte> bytes (static_cast<size_t> (MaxRecordSize));
        const ssize_t count = pread (File, bytes.data(), bytes.size(), 0);
        if (count <= 0)
            throw ParameterIncorrect (SRC_POS);

        Serializer serializer (SharedPtr<Stream> (new MemoryStream (ConstBufferPtr (bytes.data(), static_cast<size_t> (count)))));
        if (serializer.DeserializeString ("Record") != "MountRecord")
            throw ParameterIncorrect (SRC_POS);

        uint64 number;
        serializer.Deserialize ("SlotNumber", SlotNumber);
        serializer.Deserialize ("VolumePath", VolumePath);
        Owner = serializer.DeserializeUInt32 ("Owner");
        serializer.Deserialize ("HostDevice", number);
        HostDevice = static_cast<dev_t> (number);
        serializer.Deserialize ("HostInode", number);
        HostInode = static_cast<ino_t> (number);
        serializer.Deserialize ("MountDirectory", MountDirectory);
        serializer.Deserialize ("MountDirectoryMade", MountDirectoryMade);
        serializer.Deserialize ("LoopDevice", number);
        LoopDevice = static_cast<dev_t> (number);
        serializer.Deserialize ("LoopDeviceNode", LoopDeviceNode);
    }

    bool MountRecord::TryLock () const
    {
        return flock (File, LOCK_EX | LOCK_NB) == 0;
    }

    void MountRecord::Write () const
    {
        MemoryStream* memoryStream = new MemoryStream;
        {
            Serializer serializer ((SharedPtr<Stream> (memoryStream)));
            serializer.Serialize ("Record", "MountRecord");
            serializer.Serialize ("SlotNumber", SlotNumber);
            serializer.Serialize ("VolumePath", VolumePath);
            serializer.Serialize ("Owner", static_cast<uint32> (Owner));
            serializer.Serialize ("HostDevice", static_cast<uint64> (HostDevice));
            serializer.Serialize ("HostInode", static_cast<uint64> (HostInode));
            serializer.Serialize ("MountDirectory", MountDirectory);
            serializer.Serialize ("MountDirectoryMade", MountDirectoryMade);
            serializer.Serialize ("LoopDevice", static_cast<uint64> (LoopDevice));
            serializer.Serialize ("LoopDeviceNode", LoopDeviceNode);

            const ConstBufferPtr bytes = *memoryStream;
            if (pwrite (File, bytes.GetData(), bytes.Size(), 0) != static_cast<ssize_t> (bytes.Size())
                || ftruncate (File, static_cast<off_t> (bytes.Size())) == -1)
            {
                throw SystemException (SRC_POS, std::string (AuxMountPoint) + RecordSuffix);
            }
        }
    }

    void MountRecord::Remove () const
    {
        // Only while the name still leads to the file opened here.
        struct stat opened;
        struct stat named;
        if (fstat (File, &opened) == 0 && fstatat (Directory, Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
            && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino && unlinkat (Directory, Name.c_str(), 0) == -1)
        {
            throw SystemException (SRC_POS, std::string (AuxMountPoint) + RecordSuffix);
        }
    }
}
