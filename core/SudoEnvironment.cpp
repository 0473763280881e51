/*
 * Parses an id variable with StringConverter; an unset variable, a malformed number or an
 * out-of-range value all return false and leave id untouched.
 */
#include "core/SudoEnvironment.h"

#include <cstdlib>

#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    bool SudoEnvironment::GetId (const char* variableName, uint32& id)
    {
        const char* text = std::getenv (variableName);
        if (!text)
            return false;

        try
        {
            const uint64 number = StringConverter::ToUInt64 (text);
            // The all-ones id means "no change" to chown.
            if (number >= 0xFFFFFFFF)
                return false;

            id = static_cast<uint32> (number);
            return true;
        }
        catch (const ParameterIncorrect&)
        {
            return false;
        }
    }
}
