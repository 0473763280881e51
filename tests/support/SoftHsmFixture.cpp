#include "tests/support/SoftHsmFixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Varnholde
{
    const char* const SoftHsmFixture::ModulePath = "/usr/lib/softhsm/libsofthsm2.so";

    namespace
    {
        std::runtime_error SystemError (const std::string& what)
        {
            return std::runtime_error (what + ": " + std::strerror (errno));
        }

        int RemoveEntry (const char* path, const struct stat*, int, struct FTW*)
        {
            return std::remove (path) == 0 ? 0 : -1;
        }

        std::string TrimBlanks (const std::string& text)
        {
            size_t first = text.find_first_not_of (" \t");
            if (first == std::string::npos)
                return std::string();
            return text.substr (first, text.find_last_not_of (" \t") - first + 1);
        }
    }

    SoftHsmFixture::TemporaryDirectory::TemporaryDirectory ()
    {
        const char* temporary = std::getenv ("TMPDIR");
        std::string pattern = std::string (temporary && *temporary ? temporary : "/tmp") + "/softhsm-XXXXXX";

        std::vector<char> name (pattern.begin(), pattern.end());
        name.push_back ('\0');
        if (!mkdtemp (name.data()))
            throw SystemError ("mkdtemp " + pattern);

        Path = name.data();
    }

    SoftHsmFixture::TemporaryDirectory::~TemporaryDirectory ()
    {
        // Depth first, without following links out of the directory.
        nftw (Path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

    SoftHsmFixture::ConfigurationVariable::ConfigurationVariable (const std::string& value)
    {
        const char* previous = std::getenv ("SOFTHSM2_CONF");
        WasSet = previous != nullptr;
        PreviousValue = previous ? previous : "";

        if (setenv ("SOFTHSM2_CONF", value.c_str(), 1) != 0)
            throw SystemError ("setenv SOFTHSM2_CONF");
    }

    SoftHsmFixture::ConfigurationVariable::~ConfigurationVariable ()
    {
        if (WasSet)
            setenv ("SOFTHSM2_CONF", PreviousValue.c_str(), 1);
        else
            unsetenv ("SOFTHSM2_CONF");
    }

    SoftHsmFixture::SoftHsmFixture () : Directory(), Configuration (WriteConfiguration (Directory.Path))
    {
    }

    SoftHsmFixture::~SoftHsmFixture ()
    {
    }

    std::string SoftHsmFixture::WriteConfiguration (const std::string& directory)
    {
        const std::string tokenDirectory = directory + "/tokens";
        if (mkdir (tokenDirectory.c_str(), 0700) != 0)
            throw SystemError ("mkdir " + tokenDirectory);

        const std::string path = directory + "/softhsm2.conf";
        std::ofstream configuration (path);
        configuration << "directories.tokendir = " << tokenDirectory << "\n"
                      << "objectstore.backend = file\n"
                      << "log.level = ERROR\n"
                      << "slots.removable = false\n";
        configuration.close();
        if (!configuration)
            throw std::runtime_error ("cannot write " + path);

        return path;
    }

    unsigned long SoftHsmFixture::InitializeToken (const std::string& label, const std::string& userPin)
    {
        RunUtility ({ "softhsm2-util", "--init-token", "--free", "--label", label, "--pin", userPin, "--so-pin", "so-" + userPin });
        return FindSlot (label);
    }

    unsigned long SoftHsmFixture::FindSlot (const std::string& label) const
    {
        // "Slot <id>" opens each slot's section; its token's "Label:" follows.
        std::istringstream listing (RunUtility ({ "softhsm2-util", "--show-slots" }));
        std::string line;
        std::string slot;

        while (std::getline (listing, line))
        {
            const std::string text = TrimBlanks (line);
            if (text.compare (0, 5, "Slot ") == 0 && text.find_first_not_of ("0123456789", 5) == std::string::npos && text.size() > 5)
                slot = text.substr (5);
            else if (text.compare (0, 6, "Label:") == 0 && TrimBlanks (text.substr (6)) == label && !slot.empty())
                return std::stoul (slot);
        }

        throw std::runtime_error ("softhsm2-util lists no token labelled " + label);
    }

    std::string SoftHsmFixture::RunUtility (const std::vector<std::string>& arguments)
    {
        int output[2];
        if (pipe2 (output, O_CLOEXEC) != 0)
            throw SystemError ("pipe2");

        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back (const_cast<char*> (argument.c_str()));
        argv.push_back (nullptr);

        pid_t child = fork();
        if (child == -1)
        {
            int forkError = errno;
            close (output[0]);
            close (output[1]);
            errno = forkError;
            throw SystemError ("fork");
        }

        if (child == 0)
        {
            dup2 (output[1], STDOUT_FILENO);
            dup2 (output[1], STDERR_FILENO);
            int input = open ("/dev/null", O_RDONLY);
            if (input != -1)
                dup2 (input, STDIN_FILENO);
            execvp (argv[0], argv.data());
            _exit (127);
        }

        close (output[1]);
        std::string text;
        char buffer[4096];
        ssize_t size;
        while ((size = read (output[0], buffer, sizeof (buffer))) != 0)
        {
            if (size > 0)
                text.append (buffer, static_cast<size_t> (size));
            else if (errno != EINTR)
                break;
        }
        close (output[0]);

        int status = 0;
        while (waitpid (child, &status, 0) == -1 && errno == EINTR)
        {
        }

        if (!WIFEXITED (status) || WEXITSTATUS (status) != 0)
            throw std::runtime_error (arguments[0] + " " + arguments[1] + " failed: " + text);

        return text;
    }
}
