/*
 * Makes and recognises names for auxiliary mount points: a prefix followed by six characters taken
 * from 62 letters and digits, with random bytes from getrandom choosing each one.
 */
#include "core/mount/AuxMountPointName.h"

#include <sys/random.h>

#include "platform/PlatformBase.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        const size_t SuffixLength = 6;
        const char SuffixCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    }

    bool AuxMountPointName::Is (const std::string& path, const std::string& dirPrefix)
    {
        // rfind gives npos when there is no slash, and npos + 1 wraps to 0, so nameStart is 0
        // exactly when the path holds no slash.
        const size_t nameStart = path.rfind ('/') + 1;
        if (nameStart == 0 || path.compare (nameStart, dirPrefix.size(), dirPrefix) != 0)
            return false;

        const size_t suffixStart = nameStart + dirPrefix.size();
        return path.size() == suffixStart + SuffixLength
            && path.find_first_not_of (SuffixCharacters, suffixStart) == std::string::npos;
    }

    std::string AuxMountPointName::Choose (const std::string& dirPrefix)
    {
        unsigned char bytes[SuffixLength];
        if (getrandom (bytes, sizeof (bytes), 0) != static_cast<ssize_t> (sizeof (bytes)))
            throw SystemException (SRC_POS);

        std::string name = dirPrefix;
        for (unsigned char randomByte : bytes)
            name += SuffixCharacters[randomByte % (sizeof (SuffixCharacters) - 1)];
        return name;
    }
}
