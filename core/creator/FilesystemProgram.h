#ifndef VARNHOLDE_CORE_CREATOR_FILESYSTEMPROGRAM_H
#define VARNHOLDE_CORE_CREATOR_FILESYSTEMPROGRAM_H

#include <string>

#include "core/creator/VolumeCreationOptions.h"

namespace Varnholde
{
    // The one system program that makes each filesystem the volume creator
    // leaves to be made on the mounted volume; ParameterIncorrect for any
    // other filesystem, none of which is made by a program.
    std::string GetFilesystemProgram (CreatedFilesystemType::Enum filesystem);
}

#endif
