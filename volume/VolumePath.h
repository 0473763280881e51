#ifndef VARNHOLDE_VOLUME_VOLUMEPATH_H
#define VARNHOLDE_VOLUME_VOLUMEPATH_H

#include <string>

#include "platform/FilesystemPath.h"

namespace Varnholde
{
    // The path of a volume: a container file or a device.
    class VolumePath
    {
    public:
        VolumePath () { }
        explicit VolumePath (const std::wstring& path) : Data (path) { }

        operator FilesystemPath () const { return FilesystemPath (Data); }
        // The text exactly as given: volume records and mount requests carry it.
        operator std::wstring () const { return Data; }
        bool operator== (const VolumePath& other) const { return Data == other.Data; }
        bool operator!= (const VolumePath& other) const { return Data != other.Data; }
        bool IsEmpty () const { return Data.empty(); }
        // Whether the path names a block or a character device; a path that
        // cannot be examined names none. Never throws.
        bool IsDevice () const;

    protected:
        std::wstring Data;
    };
}

#endif
