#ifndef VARNHOLDE_CORE_MOUNT_ATTACHEDLOOPDEVICE_H
#define VARNHOLDE_CORE_MOUNT_ATTACHEDLOOPDEVICE_H

#include <sys/types.h>

#include <list>
#include <memory>
#include <string>

#include "platform/FilesystemPath.h"

namespace Varnholde
{
    // A loop device held through a descriptor of this object's own. While
    // the descriptor is open, the kernel keeps the device bound to the same
    // file: what is asked and done through the object reaches this binding,
    // never one that another mount made of the same device number later.
    class AttachedLoopDevice
    {
    public:
        // What a loop device's backing file is: its device and inode while
        // its filesystem answers. Of a file whose FUSE server is gone, only
        // the path the kernel still shows for it is left; nothing else can
        // be asked of such a file.
        class BackingFile
        {
        public:
            // Never throws: a file that cannot be examined is one that no
            // device is found bound to.
            static BackingFile Of (const FilePath& file);

            // Whether the device behind the descriptor is bound to this file.
            bool IsBehind (int loopDescriptor, dev_t loopDevice) const;
            const std::string& GetPath () const { return Path; }

        private:
            BackingFile () : Answers (false), ServerGone (false), Device (0), Inode (0) { }

            std::string Path;
            bool Answers;
            bool ServerGone;
            dev_t Device;
            ino_t Inode;
        };

        // Takes over the descriptor; -1 stands for a device not held here.
        AttachedLoopDevice (const DevicePath& path, int descriptor, dev_t deviceNumber);
        AttachedLoopDevice (const AttachedLoopDevice&) = delete;
        AttachedLoopDevice& operator= (const AttachedLoopDevice&) = delete;
        virtual ~AttachedLoopDevice ();

        // A free device, found by the kernel (which makes a new one when all
        // are bound), bound to the file with auto-clear: the kernel frees it
        // as soon as this object and whatever has mounted or mapped the
        // device meanwhile have let it go. A process that ends before the
        // device is taken over leaves nothing bound. The node is made
        // root's alone first (ResetNodeAccess), and a device that another
        // process holds is passed over for a new one. Attaches of this
        // program wait for one another. LoopDeviceSetupFailed (the file as
        // subject) when no device can be bound.
        static std::unique_ptr<AttachedLoopDevice> Attach (const FilePath& file, bool readOnly);
        // Gives the open loop device node back to root, in root's or the
        // disk group, read and written by them alone and with no access
        // list entry beyond that, where it is not so already; false when it
        // cannot be changed.
        static bool ResetNodeAccess (int node);
        // Each device now bound to the file, held.
        static std::list<std::unique_ptr<AttachedLoopDevice>> FindBoundTo (const BackingFile& file);

        const DevicePath& GetPath () const { return Path; }
        dev_t GetDeviceNumber () const { return DeviceNumber; }
        // Keeps the device bound after its last holder has let go, for a
        // device that nothing else will hold; Detach frees it.
        void KeepBound () const;
        // Frees the device now, or when its other holders have let go of it.
        void Detach () const;

    private:
        DevicePath Path;
        int Descriptor;
        dev_t DeviceNumber;
    };

    typedef std::list<std::unique_ptr<AttachedLoopDevice>> AttachedLoopDeviceList;
}

#endif
