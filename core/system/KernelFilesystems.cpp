/*
 * Tells whether a filesystem type is mountable, checking the kernel's registered list first and
 * then the module lists of the running release. A list file that cannot be opened matches nothing.
 */
#include "core/system/KernelFilesystems.h"

#include <sys/utsname.h>

#include <fstream>

namespace Varnholde
{
    namespace
    {
        bool IsRegistered (const std::string& type)
        {
            // Lines of "nodev<TAB>type" or "<TAB>type".
            std::ifstream registered ("/proc/filesystems");
            std::string line;
            while (std::getline (registered, line))
            {
                const size_t tab = line.rfind ('\t');
                // The name follows the last tab, or is the whole line when there is no tab:
                // "nodev\tproc" gives "proc".
                if (line.substr (tab == std::string::npos ? 0 : tab + 1) == type)
                    return true;
            }
            return false;
        }

        // A list of module paths, such as modules.builtin or modules.dep,
        // that names the type's module ("kernel/fs/fat/vfat.ko", compressed or not).
        bool ListsModule (const std::string& listPath, const std::string& type)
        {
            std::ifstream list (listPath);
            const std::string module = "/" + type + ".ko";
            std::string line;
            while (std::getline (list, line))
            {
                // A modules.dep line is the path, a colon and its dependencies; a line without a
                // colon is kept whole.
                const std::string path = line.substr (0, line.find (':'));
                const size_t at = path.rfind (module);
                // The leading slash and the end check keep "fat" from matching ".../vfat.ko",
                // while ".../fat.ko.xz" still matches.
                if (at != std::string::npos && (at + module.size() == path.size() || path[at + module.size()] == '.'))
                    return true;
            }
            return false;
        }
    }

    bool KernelFilesystems::CanMount (const std::string& type)
    {
        if (IsRegistered (type))
            return true;

        struct utsname system;
        // If the release cannot be learned, the module lists cannot be found, so the answer is
        // false.
        if (uname (&system) != 0)
            return false;
        const std::string modules = std::string ("/lib/modules/") + system.release + "/";
        return ListsModule (modules + "modules.builtin", type) || ListsModule (modules + "modules.dep", type);
    }
}
