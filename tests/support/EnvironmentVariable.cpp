/*
 * Both constructors record whether the variable was set, and to what, before changing it; the
 * destructor then puts back exactly that. A variable that was absent is removed again.
 */
#include "tests/support/EnvironmentVariable.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace Varnholde
{
    EnvironmentVariable::EnvironmentVariable (const std::string& name, const std::string& value) : Name (name)
    {
        // The previous value must be saved before setenv, or the new value would be saved in its
        // place.
        SavePrevious();
        if (setenv (Name.c_str(), value.c_str(), 1) != 0)
            throw std::runtime_error ("setenv " + Name + ": " + std::strerror (errno));
    }

    EnvironmentVariable::EnvironmentVariable (const std::string& name) : Name (name)
    {
        SavePrevious();
        if (unsetenv (Name.c_str()) != 0)
            throw std::runtime_error ("unsetenv " + Name + ": " + std::strerror (errno));
    }

    EnvironmentVariable::~EnvironmentVariable ()
    {
        if (WasSet)
            setenv (Name.c_str(), PreviousValue.c_str(), 1);
        else
            unsetenv (Name.c_str());
    }

    void EnvironmentVariable::SavePrevious ()
    {
        const char* previous = std::getenv (Name.c_str());
        // WasSet tells an empty value apart from a missing variable, which PreviousValue alone
        // cannot do.
        WasSet = previous != nullptr;
        PreviousValue = previous ? previous : "";
    }
}
