#ifndef VARNHOLDE_TESTS_SUPPORT_ENVIRONMENTVARIABLE_H
#define VARNHOLDE_TESTS_SUPPORT_ENVIRONMENTVARIABLE_H

#include <string>

namespace Varnholde
{
    // Gives one environment variable of the test process a value, or removes
    // it, for as long as the object lives; the destructor puts back what was
    // there, also after a failed test. Programs the test starts inherit it.
    //     EnvironmentVariable realUser ("SUDO_UID", "1234");
    class EnvironmentVariable
    {
    public:
        EnvironmentVariable (const std::string& name, const std::string& value);
        // Removes the variable.
        explicit EnvironmentVariable (const std::string& name);
        EnvironmentVariable (const EnvironmentVariable&) = delete;
        EnvironmentVariable& operator= (const EnvironmentVariable&) = delete;
        ~EnvironmentVariable ();

    private:
        void SavePrevious ();

        std::string Name;
        bool WasSet;
        std::string PreviousValue;
    };
}

#endif
