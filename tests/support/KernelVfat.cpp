/*
 * Looks first for vfat among the filesystems the kernel has registered, then for vfat.ko in the
 * running kernel's lists of built-in and loadable modules.
 */
#include "tests/support/KernelVfat.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace Varnholde
{
    namespace
    {
        // A file that cannot be opened yields an empty string, which matches none of the patterns.
        std::string ReadText (const std::string& path)
        {
            std::ifstream file (path);
            std::ostringstream content;
            content << file.rdbuf();
            return content.str();
        }
    }

    bool KernelOffersVfat ()
    {
        // Lines there read "nodev\tname" or "\tname", so the tab and the newline match the whole
        // name and nothing that only contains vfat.
        if (std::regex_search (ReadText ("/proc/filesystems"), std::regex ("\tvfat\n")))
            return true;

        const std::string release = ReadText ("/proc/sys/kernel/osrelease");
        // osrelease ends in a newline, which is cut off before it is used as a directory name.
        const std::string modules = "/lib/modules/" + release.substr (0, release.find ('\n'));
        const std::regex module ("/vfat\\.ko");
        return std::regex_search (ReadText (modules + "/modules.builtin"), module) || std::regex_search (ReadText (modules + "/modules.dep"), module);
    }
}
