#ifndef VARNHOLDE_CORE_MOUNT_MOUNTRECORD_H
#define VARNHOLDE_CORE_MOUNT_MOUNTRECORD_H

#include <sys/types.h>

#include <list>
#include <memory>
#include <string>

#include "platform/FilesystemPath.h"
#include "volume/VolumeSlot.h"

namespace Varnholde
{
    class RootOwnedDirectory;

    // What one mount made, kept where it outlives every process of the
    // program: a file that root alone writes beside the mount's auxiliary
    // directory ("<auxiliary directory>.record", mode 0600, and readable by
    // the volume's owner through an access list where the filesystem keeps
    // them), in the temporary directory that is root's (sticky allowed).
    // It is made before the auxiliary
    // directory, each part is written into it before that part is made, and
    // it goes after the last part: whatever moment every process of the
    // mount is killed at, the record names the slot and the volume of what
    // is left. A file that anyone but root
    // could write is no record.
    //
    // Rewritten in place through the descriptor it was opened with: the
    // new content over the old, then cut to its length. A kill between the
    // two leaves bytes past the end that the reading stops before.
    class MountRecord
    {
    public:
        ~MountRecord ();
        MountRecord (const MountRecord&) = delete;
        MountRecord& operator= (const MountRecord&) = delete;

        // The record of that auxiliary directory's name, made exclusively
        // in the directory and written: none (nothing made) when the name
        // is taken.
        static std::unique_ptr<MountRecord> Create (const RootOwnedDirectory& directory, const std::string& auxName, VolumeSlotNumber slotNumber,
            const std::wstring& volumePath, uid_t owner, dev_t hostDevice, ino_t hostInode);
        // The record kept beside the auxiliary directory; none when there is
        // none, it cannot be read, or anyone but root could write it. Opened
        // by the volume's owner, it is for reading alone.
        static std::unique_ptr<MountRecord> Open (const DirectoryPath& auxMountPoint);
        // The same through a descriptor of the directory that holds it (not
        // taken over): for a process that no longer reaches it by its name.
        static std::unique_ptr<MountRecord> OpenAt (int directory, const std::string& auxName, const DirectoryPath& auxMountPoint);
        // The auxiliary directories of every record in the temporary directory.
        static std::list<DirectoryPath> FindAll (const std::string& tempDirectory, const std::string& auxNamePrefix);
        static std::string GetRecordName (const std::string& auxName) { return auxName + ".record"; }

        // Takes the record for this process alone, for as long as it lives
        // or holds the object: false when another process has it (a
        // dismount of the same volume at work).
        bool TryLock () const;
        // Writes the fields as they are now.
        void Write () const;
        // Removes the record, only the file this object opened.
        void Remove () const;

        const DirectoryPath& GetAuxMountPoint () const { return AuxMountPoint; }

        VolumeSlotNumber SlotNumber = 0;
        std::wstring VolumePath;
        // The user the volume was mounted for.
        uid_t Owner = 0;
        // The host's identity, by which its release is waited for.
        dev_t HostDevice = 0;
        ino_t HostInode = 0;
        // Where the volume's filesystem goes, and whether this mount made the directory.
        std::wstring MountDirectory;
        bool MountDirectoryMade = false;
        // The loop device bound to the server's image, once it is bound.
        dev_t LoopDevice = 0;
        std::wstring LoopDeviceNode;

    private:
        MountRecord (int directory, int file, const DirectoryPath& auxMountPoint, const std::string& name);
        void Read ();

        int Directory;
        int File;
        DirectoryPath AuxMountPoint;
        std::string Name;
    };
}

#endif
