/*
 * Checks InitializeProcess inside gtest death-test children. It must leave SIGPIPE ignored and
 * take the locale from LC_ALL, falling back to en_US.UTF-8 for C, POSIX or a locale that cannot be
 * set. Each child exits 0 on success, or prints the reason to standard error and exits 1.
 */
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <gtest/gtest.h>

#include "platform/ProcessStartup.h"

namespace Varnholde
{
    namespace
    {
        // Runs in a child process, since it changes the process's locale and
        // signal handling: exits with 0 when the start-up step left SIGPIPE
        // ignored and the expected locale in force.
        void StartWithLocale (const char* environmentLocale, const char* expectedLocale)
        {
            // With LANG and LANGUAGE removed, only LC_ALL decides the locale.
            unsetenv ("LANG");
            unsetenv ("LANGUAGE");
            setenv ("LC_ALL", environmentLocale, 1);
            // Resetting SIGPIPE to default first means an ignored handler afterwards can only come
            // from InitializeProcess.
            std::signal (SIGPIPE, SIG_DFL);

            InitializeProcess();

            struct sigaction action;
            sigaction (SIGPIPE, nullptr, &action);
            const char* locale = std::setlocale (LC_ALL, nullptr);
            if (action.sa_handler != SIG_IGN)
            {
                std::cerr << "SIGPIPE not ignored" << std::endl;
                // std::_Exit ends the child at once, without running atexit handlers or
                // destructors.
                std::_Exit (1);
            }
            if (!locale || std::strcmp (locale, expectedLocale) != 0)
            {
                std::cerr << "locale " << (locale ? locale : "(none)") << std::endl;
                std::_Exit (1);
            }
            std::_Exit (0);
        }
    }

    TEST (ProcessStartupTest, LocaleFromTheEnvironmentWithUtf8Fallback)
    {
        EXPECT_EXIT (StartWithLocale ("C", "en_US.UTF-8"), ::testing::ExitedWithCode (0), "");
        EXPECT_EXIT (StartWithLocale ("POSIX", "en_US.UTF-8"), ::testing::ExitedWithCode (0), "");
        // An unavailable locale name falls back like C and POSIX, while C.UTF-8 is kept as it is.
        EXPECT_EXIT (StartWithLocale ("xx_NOWHERE.UTF-8", "en_US.UTF-8"), ::testing::ExitedWithCode (0), "");
        EXPECT_EXIT (StartWithLocale ("C.UTF-8", "C.UTF-8"), ::testing::ExitedWithCode (0), "");
    }
}
