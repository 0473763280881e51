#ifndef VARNHOLDE_MAIN_COMMANDLINE_VOLUMESIZEPARSER_H
#define VARNHOLDE_MAIN_COMMANDLINE_VOLUMESIZEPARSER_H

#include <string>

#include <wx/string.h>

#include "platform/PlatformBase.h"

namespace Varnholde
{
    // A volume size as a user writes it: decimal digits, then optionally a
    // unit K, M, G or T (powers of 1024, any case), optionally followed by
    // B; nothing else, not even blanks. Without a unit the number counts in
    // units of defaultUnit. Returns false for any other text. A size beyond
    // 64 bits becomes the largest uint64, so that it is too large rather than
    // a small size that wrapped.
    bool ParseVolumeSize (const std::wstring& text, uint64 defaultUnit, uint64& size);

    // The refusal of a --size outside minSize..maxSize, naming the bound it
    // passes.
    wxString DescribeSizeOutsideRange (uint64 size, uint64 minSize, uint64 maxSize);
}

#endif
