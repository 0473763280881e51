/*
 * Tests ProgramEnvironment: Isolate runs in a forked child that reports its environment, locale
 * and variable readings back through a pipe, while reading before isolation runs in the test
 * process itself.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ProgramEnvironment.h"

// Declared by POSIX; walked to list every entry left after isolation.
extern char** environ;

namespace Varnholde
{
    namespace
    {
        // What Isolate leaves, told by a child process (it changes the
        // process for good): the environment sorted, then the locale in
        // use, then what the program's variables read as.
        std::vector<std::string> IsolateInChild (const char* locale)
        {
            int channel[2];
            // The single line cannot equal the expected list, so the test fails and shows it.
            if (pipe (channel) != 0)
                return { "pipe failed" };

            const pid_t child = fork();
            if (child == 0)
            {
                close (channel[0]);
                // The child takes the row's locale before isolating, so Isolate sees it as the
                // caller's.
                std::setlocale (LC_ALL, locale);
                // putenv puts the string itself into the environment; literals live for the whole
                // process and are never written through, so the const_cast is harmless.
                for (const char* variable : { "DISPLAY=:7", "XAUTHORITY=/home/user/.Xauthority", "LOCPATH=/home/user/locales", "SUDO_UID=1234",
                         "SUDO_GID=5678", "SUDO_USER=user", "VARNHOLDE_MOUNT_PREFIX=/media/v", "TMPDIR=/var/tmp", "PATH=/home/user/bin:/usr/bin" })
                    putenv (const_cast<char*> (variable));

                ProgramEnvironment::Isolate();

                std::vector<std::string> lines;
                for (char** entry = environ; *entry; ++entry)
                    lines.push_back (*entry);
                std::sort (lines.begin(), lines.end());
                lines.push_back (std::string ("locale ") + std::setlocale (LC_CTYPE, nullptr));
                // The first three must still read as set and the last two as unset; SUDO_UID reads
                // 1234 even though only LANG and PATH remain in environ.
                for (const char* name : { "SUDO_UID", "VARNHOLDE_MOUNT_PREFIX", "TMPDIR", "DISPLAY", "SUDO_USER" })
                {
                    const char* value = ProgramEnvironment::Get (name);
                    lines.push_back (std::string (name) + (value ? " " + std::string (value) : " unset"));
                }
                uint32 groupId = 0;
                // Expected to parse 5678 from the SUDO_GID put above.
                lines.push_back ("group " + std::string (ProgramEnvironment::GetId ("SUDO_GID", groupId) ? std::to_string (groupId) : "none"));

                std::string text;
                for (const std::string& line : lines)
                    text += line + "\n";
                const bool written = write (channel[1], text.data(), text.size()) == static_cast<ssize_t> (text.size());
                // _exit skips the exit handlers and stream flushing the child inherited from the
                // test process.
                _exit (written ? 0 : 1);
            }

            // The parent closes its write end, so read sees end of file once the child exits.
            close (channel[1]);
            std::string text;
            char buffer[4096];
            for (ssize_t count; (count = read (channel[0], buffer, sizeof (buffer))) > 0;)
                text.append (buffer, static_cast<size_t> (count));
            close (channel[0]);
            waitpid (child, nullptr, 0);

            std::vector<std::string> lines;
            // Splits on newlines; every line the child writes ends with one.
            for (size_t start = 0, end; (end = text.find ('\n', start)) != std::string::npos; start = end + 1)
                lines.push_back (text.substr (start, end - start));
            return lines;
        }
    }

    // The elevated service keeps what the program reads and nothing else of
    // the caller's: a fixed PATH and a locale, the caller's where it is a
    // plain installed one that converts more than ASCII, else C.UTF-8.
    TEST (ProgramEnvironmentTest, IsolationKeepsTheProgramsVariablesAndGivesAFixedPathAndLocale)
    {
        // C and POSIX convert only ASCII, so they give way to C.UTF-8.
        const struct { const char* Locale; const char* Expected; } rows[] = {
            { "C.UTF-8", "C.UTF-8" },
            { "en_US.UTF-8", "en_US.UTF-8" },
            { "C", "C.UTF-8" },
            { "POSIX", "C.UTF-8" },
        };

        for (const auto& row : rows)
        {
            // A locale not installed here is skipped; on success the next line returns the test
            // process to its environment's locale.
            if (!std::setlocale (LC_ALL, row.Locale))
                continue;
            std::setlocale (LC_ALL, "");

            const std::string expected = row.Expected;
            // Sorted environ holds just LANG and PATH, then the locale line, then the readings.
            EXPECT_EQ ((std::vector<std::string> { "LANG=" + expected, std::string ("PATH=") + ProgramEnvironment::SystemSearchPath,
                "locale " + expected, "SUDO_UID 1234", "VARNHOLDE_MOUNT_PREFIX /media/v", "TMPDIR /var/tmp", "DISPLAY unset", "SUDO_USER unset",
                "group 5678" }), IsolateInChild (row.Locale)) << row.Locale;
        }
    }

    TEST (ProgramEnvironmentTest, BeforeIsolationTheVariablesAreReadFromTheEnvironment)
    {
        // Without isolation Get follows the live environment, set or unset.
        setenv ("VARNHOLDE_MOUNT_PREFIX", "/x/v", 1);
        EXPECT_STREQ ("/x/v", ProgramEnvironment::Get ("VARNHOLDE_MOUNT_PREFIX"));
        unsetenv ("VARNHOLDE_MOUNT_PREFIX");
        EXPECT_EQ (nullptr, ProgramEnvironment::Get ("VARNHOLDE_MOUNT_PREFIX"));
    }
}
