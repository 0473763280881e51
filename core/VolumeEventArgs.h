#ifndef VARNHOLDE_CORE_VOLUMEEVENTARGS_H
#define VARNHOLDE_CORE_VOLUMEEVENTARGS_H

#include "platform/Event.h"
#include "platform/SharedPtr.h"
#include "volume/VolumeInfo.h"

namespace Varnholde
{
    // The volume that a mount or dismount event is about.
    class VolumeEventArgs : public EventArgs
    {
    public:
        explicit VolumeEventArgs (SharedPtr<VolumeInfo> mountedVolume) : MountedVolume (mountedVolume) { }
        ~VolumeEventArgs () override { }

        SharedPtr<VolumeInfo> MountedVolume;
    };
}

#endif
