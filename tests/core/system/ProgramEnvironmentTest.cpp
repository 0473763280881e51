#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/system/ProgramEnvironment.h"
#include "platform/PlatformExceptions.h"
#include "platform/Process.h"
#include "tests/support/TemporaryDirectory.h"

extern char** environ;

namespace Varnholde
{
    namespace
    {
        // Runs body in a child process (Isolate changes the process for
        // good) and returns the lines it reports.
        std::vector<std::string> LinesFromChild (const std::function<std::vector<std::string> ()>& body)
        {
            int channel[2];
            if (pipe (channel) != 0)
                return { "pipe failed" };

            const pid_t child = fork();
            if (child == 0)
            {
                close (channel[0]);
                std::string text;
                for (const std::string& line : body())
                    text += line + "\n";
                const bool written = write (channel[1], text.data(), text.size()) == static_cast<ssize_t> (text.size());
                _exit (written ? 0 : 1);
            }

            close (channel[1]);
            std::string text;
            char buffer[4096];
            for (ssize_t count; (count = read (channel[0], buffer, sizeof (buffer))) > 0;)
                text.append (buffer, static_cast<size_t> (count));
            close (channel[0]);
            waitpid (child, nullptr, 0);

            std::vector<std::string> lines;
            for (size_t start = 0, end; (end = text.find ('\n', start)) != std::string::npos; start = end + 1)
                lines.push_back (text.substr (start, end - start));
            return lines;
        }

        // The caller's environment as sudo passes it on, much of it the
        // user's own.
        void SetCallersEnvironment ()
        {
            for (const char* variable : { "DISPLAY=:7", "XAUTHORITY=/home/user/.Xauthority", "SUDO_UID=1234",
                     "SUDO_GID=5678", "SUDO_USER=user", "VARNHOLDE_MOUNT_PREFIX=/media/v", "TMPDIR=/var/tmp", "PATH=/home/user/bin:/usr/bin" })
                putenv (const_cast<char*> (variable));
        }

        // The environment sorted, then the locale in use, then what the
        // program's variables read as.
        std::vector<std::string> IsolatedState ()
        {
            std::vector<std::string> lines;
            for (char** entry = environ; *entry; ++entry)
                lines.push_back (*entry);
            std::sort (lines.begin(), lines.end());
            lines.push_back (std::string ("locale ") + std::setlocale (LC_CTYPE, nullptr));
            for (const char* name : { "SUDO_UID", "VARNHOLDE_MOUNT_PREFIX", "TMPDIR", "DISPLAY", "SUDO_USER" })
            {
                const char* value = ProgramEnvironment::Get (name);
                lines.push_back (std::string (name) + (value ? " " + std::string (value) : " unset"));
            }
            uint32 groupId = 0;
            lines.push_back ("group " + std::string (ProgramEnvironment::GetId ("SUDO_GID", groupId) ? std::to_string (groupId) : "none"));
            return lines;
        }

        // What Isolate leaves in a process whose locale was set from the
        // given name, with the caller's locale directory (LOCPATH) where
        // one is given.
        std::vector<std::string> IsolateInChild (const char* locale, const std::string& localeDirectory = std::string())
        {
            return LinesFromChild ([&] {
                if (!localeDirectory.empty())
                    setenv ("LOCPATH", localeDirectory.c_str(), 1);
                std::setlocale (LC_ALL, locale);
                SetCallersEnvironment();
                ProgramEnvironment::Isolate();
                return IsolatedState();
            });
        }

        std::vector<std::string> IsolatedWith (const std::string& locale)
        {
            return { "LANG=" + locale, std::string ("PATH=") + ProgramEnvironment::SystemSearchPath, "locale " + locale, "SUDO_UID 1234",
                "VARNHOLDE_MOUNT_PREFIX /media/v", "TMPDIR /var/tmp", "DISPLAY unset", "SUDO_USER unset", "group 5678" };
        }
    }

    // The elevated service keeps what the program reads and nothing else of
    // the caller's: a fixed PATH and a locale, the caller's where it is a
    // plain installed one that converts more than ASCII, else C.UTF-8.
    TEST (ProgramEnvironmentTest, IsolationKeepsTheProgramsVariablesAndGivesAFixedPathAndLocale)
    {
        const struct { const char* Locale; const char* Expected; } rows[] = {
            { "C.UTF-8", "C.UTF-8" },
            { "en_US.UTF-8", "en_US.UTF-8" },
            { "C", "C.UTF-8" },
            { "POSIX", "C.UTF-8" },
        };

        for (const auto& row : rows)
        {
            if (!std::setlocale (LC_ALL, row.Locale))
                continue;
            std::setlocale (LC_ALL, "");

            EXPECT_EQ (IsolatedWith (row.Expected), IsolateInChild (row.Locale)) << row.Locale;
        }
    }

    // A locale the caller loaded from a directory of its own is loaded
    // afresh from the system's locales, which do not hold it: the fallback
    // takes its place.
    TEST (ProgramEnvironmentTest, ALocaleOnlyTheCallersDirectoryHoldsGivesWayToTheFallback)
    {
        TemporaryDirectory locales;
        Process::Execute ("localedef", { "-i", "en_US", "-f", "UTF-8", locales / "zz_ZZ.UTF-8" });

        EXPECT_EQ (IsolatedWith (ProgramEnvironment::FallbackLocale), IsolateInChild ("zz_ZZ.UTF-8", locales.GetPath()));
    }

    // Isolation is once per process: a second one, which would take the
    // cleared environment for the user's, is refused and changes nothing,
    // and a value read before stays valid.
    TEST (ProgramEnvironmentTest, ASecondIsolationIsRefusedAndChangesNothing)
    {
        const std::vector<std::string> lines = LinesFromChild ([] {
            std::setlocale (LC_ALL, "C.UTF-8");
            SetCallersEnvironment();
            ProgramEnvironment::Isolate();
            const char* const userId = ProgramEnvironment::Get ("SUDO_UID");
            setenv ("SUDO_UID", "99", 1);

            std::vector<std::string> state { "refused" };
            try
            {
                ProgramEnvironment::Isolate();
                state = { "isolated again" };
            }
            catch (const AlreadyInitialized&)
            {
            }
            unsetenv ("SUDO_UID");
            state.push_back (std::string ("SUDO_UID read before ") + (userId ? userId : "unset"));
            for (const std::string& line : IsolatedState())
                state.push_back (line);
            return state;
        });

        std::vector<std::string> expected { "refused", "SUDO_UID read before 1234" };
        for (const std::string& line : IsolatedWith ("C.UTF-8"))
            expected.push_back (line);
        EXPECT_EQ (expected, lines);
    }

    TEST (ProgramEnvironmentTest, BeforeIsolationTheVariablesAreReadFromTheEnvironment)
    {
        setenv ("VARNHOLDE_MOUNT_PREFIX", "/x/v", 1);
        EXPECT_STREQ ("/x/v", ProgramEnvironment::Get ("VARNHOLDE_MOUNT_PREFIX"));
        unsetenv ("VARNHOLDE_MOUNT_PREFIX");
        EXPECT_EQ (nullptr, ProgramEnvironment::Get ("VARNHOLDE_MOUNT_PREFIX"));
    }
}
