#ifndef VARNHOLDE_TESTS_SUPPORT_HELDLOOPDEVICE_H
#define VARNHOLDE_TESTS_SUPPORT_HELDLOOPDEVICE_H

#include <functional>
#include <string>

namespace Varnholde
{
    // A loop device held open while it is bound to a file the caller
    // accepts, by the path the kernel shows for it. As long as the object
    // holds the device its binding cannot change, so what a test does to
    // the device, and to what is mounted from it, reaches that binding
    // alone, never a device that another has bound meanwhile.
    //     HeldLoopDevice device ("/dev/loop3", [] (const std::string& file) { return IsOwn (file); });
    //     if (device.IsHeld ()) device.Detach ();
    class HeldLoopDevice
    {
    public:
        HeldLoopDevice (const std::string& devicePath, const std::function<bool (const std::string& boundFile)>& accepted);
        HeldLoopDevice (const HeldLoopDevice&) = delete;
        HeldLoopDevice& operator= (const HeldLoopDevice&) = delete;
        ~HeldLoopDevice ();

        // False when the device is not bound to a file the caller accepts.
        bool IsHeld () const { return Descriptor != -1; }
        const std::string& GetPath () const { return Path; }
        // Frees the device now, or when its last holder lets go; a refusal
        // throws std::runtime_error.
        void Detach () const;

    private:
        std::string Path;
        int Descriptor;
    };
}

#endif
