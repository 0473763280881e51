#ifndef VARNHOLDE_MAIN_CREATE_VOLUMECREATIONRUN_H
#define VARNHOLDE_MAIN_CREATE_VOLUMECREATIONRUN_H

#include <functional>

#include "core/creator/VolumeCreationOptions.h"
#include "main/terminal/TextUserInterface.h"
#include "platform/SharedPtr.h"

namespace Varnholde
{
    // Creates the volume under its progress line, then formats it and
    // tells the user it is done; a failure or a signal on the way undoes
    // what was made.
    void RunCreation (const TextUserInterface& ui, const SharedPtr<VolumeCreationOptions>& options, const std::function<void ()>& formatVolume);
}

#endif
