/*
 * Keeps one file per mount in a root-owned record directory. Each file holds the mount's slot,
 * volume path, owner, host file identity, mount directory and loop device, written through
 * Serializer. Create takes an assignment lock on the directory and checks every readable record
 * for the same host or slot. It then creates its file exclusively and locks and writes it before
 * the assignment lock goes. Records are read back only from regular files that are root's alone.
 * Byte locks on each file mark a record as serving or as taken by a dismount, and Remove unlinks
 * only while the name still leads to the opened file.
 */
#include "core/mount/MountRecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/CoreExceptions.h"
#include "core/mount/RecordDirectory.h"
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

        // A name is a record's only when it is longer than this suffix and ends with it, so
        // ".record" on its own does not count.
        const std::string RecordSuffix = ".record";

        // Root's alone: no other name leads to it, and nobody else may
        // open it.
        bool IsRootsAlone (int file)
        {
            // Checked through the open descriptor, so every test applies to the file actually
            // opened: a single link, owner root, mode exactly 0600 with no set-id or sticky bits,
            // and a size within MaxRecordSize.
            struct stat status;
            return fstat (file, &status) == 0 && S_ISREG (status.st_mode) && status.st_uid == 0 && status.st_nlink == 1
                && (status.st_mode & 07777) == (S_IRUSR | S_IWUSR) && status.st_size <= MaxRecordSize;
        }

        // The bytes of a record's file that its locks cover: the first one
        // held by the mount and its server while they serve, the second by a
        // dismount at work. Locks of the open file description, which a
        // forked process shares and which go with the last descriptor.
        const off_t ServingByte = 0;
        // Two separate bytes let a dismount lock its own byte while the serving byte stays held by
        // the mount.
        const off_t DismountByte = 1;

        struct flock GetByteLock (off_t byte)
        {
            // Zeroed first so that fields left unset, such as l_pid, are 0, as open file
            // description locks require.
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = byte;
            lock.l_len = 1;
            return lock;
        }

        bool TryLockByte (int file, off_t byte)
        {
            struct flock lock = GetByteLock (byte);
            // Does not wait: it fails at once when another open file description holds the byte.
            return fcntl (file, F_OFD_SETLK, &lock) == 0;
        }

        bool IsByteLocked (int file, off_t byte)
        {
            struct flock lock = GetByteLock (byte);
            // F_OFD_GETLK reports only a lock that would conflict, which means one held through
            // another open file description; a lock held through this one shows as F_UNLCK.
            return fcntl (file, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
        }

        // Held while a new mount looks at the records and makes its own, so
        // that of two mounts at once only one takes a slot or a host. Only
        // root can open it; a process that dies lets it go.
        class AssignmentLock
        {
        public:
            explicit AssignmentLock (int directory)
                : File (openat (directory, "assignment.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR))
            {
                // l_start and l_len of zero cover the whole file, and F_OFD_SETLKW waits until any
                // other holder lets go.
                struct flock lock {};
                lock.l_type = F_WRLCK;
                lock.l_whence = SEEK_SET;
                if (File == -1 || fcntl (File, F_OFD_SETLKW, &lock) == -1)
                {
                    // errno is saved before close, so the exception reports the failure of the
                    // open or of the lock.
                    const int error = errno;
                    if (File != -1)
                        close (File);
                    errno = error;
                    throw SystemException (SRC_POS, std::string (RecordDirectory::Path) + "/assignment.lock");
                }
            }
            AssignmentLock (const AssignmentLock&) = delete;
            AssignmentLock& operator= (const AssignmentLock&) = delete;
            // Closing the only descriptor lets go of the lock.
            ~AssignmentLock () { close (File); }

        private:
            const int File;
        };

        std::string GetBaseName (const DirectoryPath& path)
        {
            const std::string text = path;
            const size_t lastSlash = text.rfind ('/');
            // "/x/abc" gives "abc". A path without a slash gives an empty name, which OpenAt
            // treats as no record.
            return lastSlash == std::string::npos ? std::string() : text.substr (lastSlash + 1);
        }
    }

    MountRecord::MountRecord (int directory, int file, const DirectoryPath& auxMountPoint, const std::string& name)
        : Directory (directory), File (file), AuxMountPoint (auxMountPoint), Name (name)
    {
    }

    // Serving is closed only when it is set; closing it lets go of the serving lock held through
    // it.
    MountRecord::~MountRecord ()
    {
        if (Serving != -1)
            close (Serving);
        close (File);
        close (Directory);
    }

    std::unique_ptr<MountRecord> MountRecord::Create (const RootOwnedDirectory& directory, const DirectoryPath& auxMountPoint,
        VolumeSlotNumber slotNumber, const std::wstring& volumePath, uid_t owner, dev_t hostDevice, ino_t hostInode)
    {
        // A descriptor of its own for the new record. It is closed on each failure path below, or
        // by the record once the record owns it.
        const int directoryDescriptor = open (directory.GetDescriptorPath().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (directoryDescriptor == -1)
            throw SystemException (SRC_POS, std::string (RecordDirectory::Path));

        const std::string name = GetRecordName (GetBaseName (auxMountPoint));
        // Held to the end: until this record is written and held.
        std::unique_ptr<AssignmentLock> lock;
        int file = -1;
        try
        {
            // Taken before the scan, so that no other mount can create a record between these
            // checks and the new file.
            lock.reset (new AssignmentLock (directoryDescriptor));
            // OpenAll leaves out records that cannot be opened or read, so such files neither
            // block this mount nor hold a slot.
            for (const std::unique_ptr<MountRecord>& other : OpenAll (directoryDescriptor))
            {
                // The host is known by device and inode, so the same file reached by another path
                // is still caught.
                if (other->HostDevice == hostDevice && other->HostInode == hostInode)
                    throw VolumeAlreadyMounted (SRC_POS);
                if (other->SlotNumber == slotNumber)
                    throw VolumeSlotUnavailable (SRC_POS);
            }

            // O_EXCL keeps an existing file of this name from being taken over, and O_NOFOLLOW
            // keeps a symbolic link from being followed.
            file = openat (directoryDescriptor, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
            // EEXIST is not thrown: it leaves file at -1, and Create then returns nullptr.
            if (file == -1 && errno != EEXIST)
                throw SystemException (SRC_POS, directory.GetEntryPath (name));
        }
        catch (...)
        {
            // Only the directory descriptor needs closing here, because file is still -1 at every
            // throw inside the try, and the lock closes itself.
            close (directoryDescriptor);
            throw;
        }
        if (file == -1)
        {
            close (directoryDescriptor);
            return nullptr;
        }

        // The mode asked for may have lost bits to the umask; a record must
        // be exactly root's. Written and held as serving before the lock
        // goes: the next mount to look finds its slot and host taken, and no
        // moment shows it as left behind.
        std::unique_ptr<MountRecord> record (new MountRecord (directoryDescriptor, file, auxMountPoint, name));
        // From the constructor on, the record owns both descriptors, and its destructor closes
        // them.
        record->SlotNumber = slotNumber;
        record->VolumePath = volumePath;
        record->Owner = owner;
        record->HostDevice = hostDevice;
        record->HostInode = hostInode;
        try
        {
            // fchown and fchmod act on the open descriptor, so a name swapped in between cannot be
            // changed by mistake.
            if (fchown (file, 0, 0) == -1 || fchmod (file, S_IRUSR | S_IWUSR) == -1)
                throw SystemException (SRC_POS, directory.GetEntryPath (name));
            // Serving is set before Write, so a failed write still leaves the lock to be released
            // by the destructor after Remove.
            record->Serving = record->HoldAsServing();
            record->Write();
        }
        catch (...)
        {
            // Remove unlinks the name only if it still leads to this file. The record's destructor
            // then closes its descriptors and lets go of any serving lock.
            record->Remove();
            throw;
        }
        return record;
    }

    std::unique_ptr<MountRecord> MountRecord::Open (const DirectoryPath& auxMountPoint)
    {
        int directoryDescriptor = -1;
        try
        {
            // Any failure to find or open the record directory means there is no record, not an
            // error.
            directoryDescriptor = open (RecordDirectory::Open()->GetDescriptorPath().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        catch (const std::exception&)
        {
            return nullptr;
        }
        if (directoryDescriptor == -1)
            return nullptr;

        // OpenAt works on a duplicate of the descriptor, so the one opened here is closed either
        // way.
        std::unique_ptr<MountRecord> record = OpenAt (directoryDescriptor, auxMountPoint);
        close (directoryDescriptor);
        return record;
    }

    std::unique_ptr<MountRecord> MountRecord::OpenAt (int directory, const DirectoryPath& auxMountPoint)
    {
        const std::string auxName = GetBaseName (auxMountPoint);
        if (auxName.empty())
            return nullptr;

        // The stored path must equal the one asked for: the base name alone could match a mount
        // point in another directory.
        std::unique_ptr<MountRecord> record = OpenNamed (directory, GetRecordName (auxName));
        if (!record || record->AuxMountPoint != auxMountPoint)
            return nullptr;
        return record;
    }

    std::unique_ptr<MountRecord> MountRecord::OpenNamed (int directory, const std::string& name)
    {
        // Duplicated so that the record owns a descriptor of its own, while the caller keeps and
        // closes its one.
        const int directoryDescriptor = fcntl (directory, F_DUPFD_CLOEXEC, 0);
        if (directoryDescriptor == -1)
            return nullptr;

        // O_NONBLOCK keeps opening a special file from waiting. IsRootsAlone then rejects anything
        // that is not a regular file.
        const int file = openat (directoryDescriptor, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file == -1 || !IsRootsAlone (file))
        {
            if (file != -1)
                close (file);
            close (directoryDescriptor);
            return nullptr;
        }

        // AuxMountPoint starts empty; Read fills it in.
        std::unique_ptr<MountRecord> record (new MountRecord (directoryDescriptor, file, DirectoryPath(), name));
        try
        {
            record->Read();
        }
        catch (const std::exception&)
        {
            // A record that cannot be read or parsed counts as none; dropping the unique_ptr
            // closes both of its descriptors.
            return nullptr;
        }
        return record;
    }

    std::list<std::unique_ptr<MountRecord>> MountRecord::OpenAll (int directory)
    {
        std::list<std::unique_ptr<MountRecord>> records;
        // A readable descriptor for listing, because the given one may be O_PATH. fdopendir takes
        // it over, and closedir closes it.
        const int listed = openat (directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* const entries = listed == -1 ? nullptr : fdopendir (listed);
        if (!entries)
        {
            if (listed != -1)
                close (listed);
            return records;
        }

        while (const dirent* entry = readdir (entries))
        {
            // Skips ".", "..", "assignment.lock" and any other name without the suffix.
            if (!IsRecordName (entry->d_name))
                continue;
            // Opened by name through the caller's directory descriptor; files that are unreadable
            // or not root's alone are left out.
            if (std::unique_ptr<MountRecord> record = OpenNamed (directory, entry->d_name))
                records.push_back (std::move (record));
        }
        closedir (entries);
        return records;
    }

    std::list<std::unique_ptr<MountRecord>> MountRecord::OpenAll ()
    {
        int directory = -1;
        try
        {
            directory = open (RecordDirectory::Open()->GetDescriptorPath().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        catch (const std::exception&)
        {
            return std::list<std::unique_ptr<MountRecord>>();
        }
        if (directory == -1)
            return std::list<std::unique_ptr<MountRecord>>();

        std::list<std::unique_ptr<MountRecord>> records = OpenAll (directory);
        close (directory);
        return records;
    }

    std::list<DirectoryPath> MountRecord::FindAll ()
    {
        std::list<DirectoryPath> auxMountPoints;
        for (const std::unique_ptr<MountRecord>& record : OpenAll())
            auxMountPoints.push_back (record->AuxMountPoint);
        return auxMountPoints;
    }

    std::set<VolumeSlotNumber> MountRecord::FindSlotNumbers ()
    {
        std::set<VolumeSlotNumber> slotNumbers;
        for (const std::unique_ptr<MountRecord>& record : OpenAll())
            slotNumbers.insert (record->SlotNumber);
        return slotNumbers;
    }

    bool MountRecord::IsHostRecorded (dev_t hostDevice, ino_t hostInode)
    {
        for (const std::unique_ptr<MountRecord>& record : OpenAll())
        {
            if (record->HostDevice == hostDevice && record->HostInode == hostInode)
                return true;
        }
        return false;
    }

    bool MountRecord::IsRecordName (const std::string& name)
    {
        // Requiring size() to exceed the suffix keeps the offset from going below zero and
        // excludes a bare ".record".
        return name.size() > RecordSuffix.size() && name.compare (name.size() - RecordSuffix.size(), RecordSuffix.size(), RecordSuffix) == 0;
    }

    void MountRecord::Read ()
    {
        // A single read of up to MaxRecordSize from offset 0; IsRootsAlone has already kept the
        // file within that size.
        std::vector<byte> bytes (static_cast<size_t> (MaxRecordSize));
        const ssize_t count = pread (File, bytes.data(), bytes.size(), 0);
        // An empty or unreadable file is not a record.
        if (count <= 0)
            throw ParameterIncorrect (SRC_POS);

        Serializer serializer (SharedPtr<Stream> (new MemoryStream (ConstBufferPtr (bytes.data(), static_cast<size_t> (count)))));
        // The first field tags the stream as a mount record; any other tag is refused.
        if (serializer.DeserializeString ("Record") != "MountRecord")
            throw ParameterIncorrect (SRC_POS);
        std::wstring auxMountPoint;
        serializer.Deserialize ("AuxMountPoint", auxMountPoint);
        AuxMountPoint = DirectoryPath (auxMountPoint);

        // Fields are read in the order Write writes them. Device and inode numbers pass through
        // this 64-bit value.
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

    int MountRecord::HoldAsServing () const
    {
        // An open file description of its own, of this very file.
        const int serving = openat (Directory, Name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat opened;
        struct stat held;
        // Its device and inode must match File's, so a file put under the name since File was
        // opened is not locked instead.
        if (serving == -1 || fstat (File, &opened) == -1 || fstat (serving, &held) == -1 || opened.st_dev != held.st_dev
            || opened.st_ino != held.st_ino || !TryLockByte (serving, ServingByte))
        {
            // errno is saved before close, so the exception reports the open, fstat or lock
            // failure.
            const int error = errno;
            if (serving != -1)
                close (serving);
            errno = error;
            throw SystemException (SRC_POS, std::string (RecordDirectory::Path) + "/" + Name);
        }
        return serving;
    }

    bool MountRecord::IsServing () const
    {
        return IsByteLocked (File, ServingByte);
    }

    // Takes the dismount byte through File without waiting; the lock lasts as long as File's open
    // file description.
    bool MountRecord::TryLock () const
    {
        // A dismount removes the record before it lets go of it: one that
        // waited with the record open must not take the volume's remains
        // for its own and report them dismounted.
        return TryLockByte (File, DismountByte) && IsNamedHere();
    }

    bool MountRecord::IsNamedHere () const
    {
        struct stat opened;
        struct stat named;
        // AT_SYMLINK_NOFOLLOW: a symbolic link put in place of the name is examined as itself, so
        // it cannot match the opened file.
        return fstat (File, &opened) == 0 && fstatat (Directory, Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
            && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    }

    void MountRecord::Write () const
    {
        // Owned by the serializer through SharedPtr; the raw pointer is used only inside the block
        // that keeps the serializer alive.
        MemoryStream* memoryStream = new MemoryStream;
        {
            Serializer serializer ((SharedPtr<Stream> (memoryStream)));
            serializer.Serialize ("Record", "MountRecord");
            serializer.Serialize ("AuxMountPoint", std::wstring (AuxMountPoint));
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
            // Written from offset 0 and then truncated to the new length, so a shorter record
            // leaves no old bytes behind.
            if (pwrite (File, bytes.GetData(), bytes.Size(), 0) != static_cast<ssize_t> (bytes.Size())
                || ftruncate (File, static_cast<off_t> (bytes.Size())) == -1)
            {
                throw SystemException (SRC_POS, std::string (RecordDirectory::Path) + "/" + Name);
            }
        }
    }

    void MountRecord::Remove () const
    {
        // Only while the name still leads to the file opened here.
        if (IsNamedHere() && unlinkat (Directory, Name.c_str(), 0) == -1)
        {
            throw SystemException (SRC_POS, std::string (RecordDirectory::Path) + "/" + Name);
        }
    }
}
