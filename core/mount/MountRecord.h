#ifndef VARNHOLDE_CORE_MOUNT_MOUNTRECORD_H
#define VARNHOLDE_CORE_MOUNT_MOUNTRECORD_H

#include <sys/types.h>

#include <list>
#include <memory>
#include <set>
#include <string>

#include "platform/FilesystemPath.h"
#include "volume/VolumeSlot.h"

namespace Varnholde
{
    class RootOwnedDirectory;

    // What one mount made, kept where it outlives every process of the
    // program: a file of root's alone (mode 0600) in root's record directory
    // (RecordDirectory), named after the mount's auxiliary directory. No
    // other user can open it, so none can read it, lock it or plant one.
    // It is made before the auxiliary directory, each part is written into
    // it before that part is made, and it goes after the last part:
    // whatever moment every process of the mount is killed at, the record
    // names the slot and the volume of what is left. A file that anyone but
    // root could write is no record.
    //
    // While a record exists, its host and its slot are taken: a new mount
    // makes its record only under the directory's lock and only when no
    // record names the same host (by device and inode) or the same slot. The
    // mount holds the record while it starts, and its server for as long as
    // it serves (IsServing): a record that nobody holds so is what a mount
    // left behind.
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

        // The record of a new mount on that auxiliary directory, made
        // exclusively in the record directory, written, and held as serving
        // by this object: none (nothing made) when the name is taken.
        // VolumeAlreadyMounted when a record names the host already,
        // VolumeSlotUnavailable when one names the slot.
        static std::unique_ptr<MountRecord> Create (const RootOwnedDirectory& directory, const DirectoryPath& auxMountPoint,
            VolumeSlotNumber slotNumber, const std::wstring& volumePath, uid_t owner, dev_t hostDevice, ino_t hostInode);
        // The record of the auxiliary directory, in the record directory;
        // none when there is none, it cannot be read, it is of another
        // auxiliary directory, or anyone but root could write it.
        static std::unique_ptr<MountRecord> Open (const DirectoryPath& auxMountPoint);
        // The same through a descriptor of the record directory (not taken
        // over): for a process that no longer reaches it by its name.
        static std::unique_ptr<MountRecord> OpenAt (int directory, const DirectoryPath& auxMountPoint);
        // The auxiliary directories of every record in the record directory.
        static std::list<DirectoryPath> FindAll ();
        // The slots of every record.
        static std::set<VolumeSlotNumber> FindSlotNumbers ();
        // Whether a record names the host, known by its device and inode.
        static bool IsHostRecorded (dev_t hostDevice, ino_t hostInode);
        static bool IsRecordName (const std::string& name);
        static std::string GetRecordName (const std::string& auxName) { return auxName + ".record"; }

        // The descriptor that holds a record just made as serving, until
        // the last process that has it closes it: the mount passes it to its
        // server. -1 for a record opened.
        int GetServingDescriptor () const { return Serving; }
        // Whether a mount that is starting, or a server, holds the record.
        bool IsServing () const;
        // Takes the record for this object alone, for as long as it holds
        // it: false when another has it (a dismount of the same volume at
        // work) or had it and removed it. Serving does not stand in its way.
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
        static std::unique_ptr<MountRecord> OpenNamed (int directory, const std::string& name);
        static std::list<std::unique_ptr<MountRecord>> OpenAll (int directory);
        static std::list<std::unique_ptr<MountRecord>> OpenAll ();
        void Read ();
        int HoldAsServing () const;
        // Whether the record's name still leads to the file opened here.
        bool IsNamedHere () const;

        int Directory;
        int File;
        DirectoryPath AuxMountPoint;
        std::string Name;
        // Held while the mount that made the record starts.
        int Serving = -1;
    };
}

#endif
