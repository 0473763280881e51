#ifndef VARNHOLDE_TESTS_VOLUME_VOLUMEOPENING_H
#define VARNHOLDE_TESTS_VOLUME_VOLUMEOPENING_H

#include <string>
#include <typeinfo>

#include "platform/SharedPtr.h"
#include "volume/Volume.h"
#include "volume/VolumePassword.h"

namespace Varnholde
{
    // The password a test volume is opened with: the bytes of the text.
    inline SharedPtr<VolumePassword> PasswordOf (const std::string& text)
    {
        return SharedPtr<VolumePassword> (new VolumePassword (reinterpret_cast<const byte*> (text.data()), text.size()));
    }

    // The dynamic class of the layout a volume was opened with.
    inline std::string LayoutName (const Volume& volume)
    {
        const SharedPtr<VolumeLayout> layout = volume.GetLayout();
        const VolumeLayout& layoutObject = *layout;
        return typeid (layoutObject).name();
    }

    // The name of a layout class, as LayoutName gives it.
    template <class Layout>
    std::string LayoutClassName ()
    {
        return typeid (Layout).name();
    }
}

#endif
