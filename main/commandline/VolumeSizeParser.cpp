/*
 * Reads a size that a user wrote into a byte count, and words the refusal of a size outside its
 * bounds.
 */
#include "main/commandline/VolumeSizeParser.h"

#include <cwctype>
#include <limits>

#include <wx/intl.h>

#include "main/texts/StringFormatter.h"

namespace Varnholde
{
    namespace
    {
        // 0 for a character that is no unit.
        uint64 UnitMultiplier (wchar_t unit)
        {
            // towupper is applied, so "k" and "K" give the same multiplier.
            switch (std::towupper (static_cast<wint_t> (unit)))
            {
            case L'K': return 1ULL << 10;
            case L'M': return 1ULL << 20;
            case L'G': return 1ULL << 30;
            case L'T': return 1ULL << 40;
            default:   return 0;
            }
        }
    }

    bool ParseVolumeSize (const std::wstring& text, uint64 defaultUnit, uint64& size)
    {
        const uint64 saturated = std::numeric_limits<uint64>::max();

        size_t position = 0;
        uint64 number = 0;
        while (position < text.size() && text[position] >= L'0' && text[position] <= L'9')
        {
            const uint64 digit = static_cast<uint64> (text[position] - L'0');
            // Once the next step would pass 2^64-1, the number saturates at the maximum. Any
            // further digit keeps it there, because the maximum lies above every threshold.
            number = number > (saturated - digit) / 10 ? saturated : number * 10 + digit;
            ++position;
        }
        // Text without a leading digit, such as "" or "K", is refused.
        if (position == 0)
            return false;

        uint64 multiplier = defaultUnit;
        if (position < text.size())
        {
            multiplier = UnitMultiplier (text[position]);
            if (multiplier == 0)
                return false;
            ++position;

            if (position < text.size() && std::towupper (static_cast<wint_t> (text[position])) == L'B')
                ++position;
            if (position != text.size())
                return false;
        }

        // Multiplies with the same saturation. "4K" gives 4096, and "5" with a default unit of 1
        // MiB gives 5242880.
        size = number > saturated / multiplier ? saturated : number * multiplier;
        return true;
    }

    wxString DescribeSizeOutsideRange (uint64 size, uint64 minSize, uint64 maxSize)
    {
        // A size that is not below minSize is taken as being above maxSize.
        if (size < minSize)
            return StringFormatter (_("Incorrect volume size: --size must be at least {0} bytes."), minSize);
        return StringFormatter (_("Incorrect volume size: --size must be at most {0} bytes."), maxSize);
    }
}
