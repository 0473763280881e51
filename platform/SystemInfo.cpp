/*
 * Reads the kernel release string from uname, turns its leading dot-separated numbers into
 * integers, and compares them with a required version.
 */
#include "platform/SystemInfo.h"

#include <string>
#include <sys/utsname.h>

#include "platform/PlatformBase.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    std::vector<int> SystemInfo::GetVersion ()
    {
        struct utsname systemName;
        if (uname (&systemName) == -1)
            throw SystemException (SRC_POS);

        std::vector<int> version;
        // Split drops empty fields, so "5..4" yields the same fields as "5.4".
        for (const std::string& field : StringConverter::Split (systemName.release, "."))
        {
            // A field such as "0-1160" keeps only "0"; a field that starts with a non-digit ends
            // the list.
            std::string number = field.substr (0, field.find_first_not_of ("0123456789"));
            if (number.empty())
                break;

            version.push_back (static_cast<int> (StringConverter::ToUInt32 (number)));
        }

        return version;
    }

    bool SystemInfo::IsVersionAtLeast (int versionNumber1, int versionNumber2, int versionNumber3)
    {
        std::vector<int> version = GetVersion();
        if (version.size() < 2)
            throw ParameterIncorrect (SRC_POS);

        int third = version.size() >= 3 ? version[2] : 0;

        // Weighted sums, as the comparison has always been made; in 64 bits
        // so that no release number can overflow them.
        int64 running = int64 (version[0]) * 10000000 + int64 (version[1]) * 10000 + third;
        // For a running 5.15.0 and a required 5.4.0 the sums are 50150000 and 50040000, so the
        // result is true.
        int64 required = int64 (versionNumber1) * 10000000 + int64 (versionNumber2) * 10000 + versionNumber3;
        return running >= required;
    }
}
