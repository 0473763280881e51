/*
 * Applies the two process-wide settings described in the header; setlocale returns null when the
 * environment's locale cannot be set.
 */
#include "platform/ProcessStartup.h"

#include <clocale>
#include <csignal>
#include <cstring>

namespace Varnholde
{
    void InitializeProcess ()
    {
        std::signal (SIGPIPE, SIG_IGN);

        const char* locale = std::setlocale (LC_ALL, "");
        if (!locale || std::strcmp (locale, "C") == 0)
            std::setlocale (LC_ALL, "en_US.UTF-8");
    }
}
