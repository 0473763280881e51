/*
 * Gives each test a SoftHSM2 configuration of its own: the constructor creates a token directory
 * and a configuration file in a temporary directory, then points SOFTHSM2_CONF at that file,
 * remembering any earlier value so it can be restored. Tokens are initialised and located through
 * softhsm2-util, and the slot carrying a wanted label is found by scanning its --show-slots
 * listing.
 */
#include "tests/support/SoftHsmFixture.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/Process.h"

namespace Varnholde
{
    const char* const SoftHsmFixture::ModulePath = "/usr/lib/softhsm/libsofthsm2.so";

    namespace
    {
        std::string TrimBlanks (const std::string& text)
        {
            size_t first = text.find_first_not_of (" \t");
            if (first == std::string::npos)
                return std::string();
            // Strips spaces and tabs at both ends: "  Slot 7 " becomes "Slot 7"; a blank line
            // becomes empty.
            return text.substr (first, text.find_last_not_of (" \t") - first + 1);
        }

        bool IsSlotLine (const std::string& text)
        {
            // Accepts "Slot " followed by nothing but digits: "Slot 12" matches, while "Slot "
            // alone and "Slot 12a" do not.
            return text.size() > 5 && text.compare (0, 5, "Slot ") == 0 && text.find_first_not_of ("0123456789", 5) == std::string::npos;
        }
    }

    SoftHsmFixture::ConfigurationVariable::ConfigurationVariable (const std::string& value)
    {
        const char* previous = std::getenv ("SOFTHSM2_CONF");
        WasSet = previous != nullptr;
        PreviousValue = previous ? previous : "";

        // Overwrites any existing value; the destructor puts the saved one back, or unsets the
        // variable when there was none.
        if (setenv ("SOFTHSM2_CONF", value.c_str(), 1) != 0)
            throw std::runtime_error (std::string ("setenv SOFTHSM2_CONF: ") + std::strerror (errno));
    }

    SoftHsmFixture::ConfigurationVariable::~ConfigurationVariable ()
    {
        if (WasSet)
            setenv ("SOFTHSM2_CONF", PreviousValue.c_str(), 1);
        else
            unsetenv ("SOFTHSM2_CONF");
    }

    // Directory is built first, so WriteConfiguration has somewhere to write before Configuration
    // names the file.
    SoftHsmFixture::SoftHsmFixture () : Directory(), Configuration (WriteConfiguration (Directory))
    {
    }

    SoftHsmFixture::~SoftHsmFixture ()
    {
    }

    std::string SoftHsmFixture::WriteConfiguration (const TemporaryDirectory& directory)
    {
        const std::string tokenDirectory = directory / "tokens";
        if (mkdir (tokenDirectory.c_str(), 0700) != 0)
            throw std::runtime_error ("mkdir " + tokenDirectory + ": " + std::strerror (errno));

        const std::string path = directory / "softhsm2.conf";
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
        // The security officer PIN is the user PIN with "so-" in front; --free picks the
        // uninitialised token.
        Process::Execute ("softhsm2-util", { "--init-token", "--free", "--label", label, "--pin", userPin, "--so-pin", "so-" + userPin });
        // The new slot id is read back from the listing, not predicted.
        return FindSlot (label);
    }

    unsigned long SoftHsmFixture::FindSlot (const std::string& label) const
    {
        // "Slot <id>" opens each slot's section; its token's "Label:" follows.
        std::istringstream listing (Process::Execute ("softhsm2-util", { "--show-slots" }));
        std::string line;
        std::string slot;

        while (std::getline (listing, line))
        {
            const std::string text = TrimBlanks (line);
            if (IsSlotLine (text))
                slot = text.substr (5);
            else if (text.compare (0, 6, "Label:") == 0 && TrimBlanks (text.substr (6)) == label && !slot.empty())
                return std::stoul (slot);
        }

        throw std::runtime_error ("softhsm2-util lists no token labelled " + label);
    }
}
