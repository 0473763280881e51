#ifndef VARNHOLDE_TESTS_MAIN_SETTINGSHOME_H
#define VARNHOLDE_TESTS_MAIN_SETTINGSHOME_H

#include <string>

#include "tests/support/EnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    // A home directory of the test's own, so that the settings directory
    // ("~/.Varnholde") starts absent and nothing of another test or of the
    // developer is read or written. Sets up the wxWidgets library and the
    // application name that the settings directory is named after.
    class SettingsHome
    {
    public:
        SettingsHome ();

        const std::string& GetPath () const { return Home.GetPath(); }
        std::string GetSettingsDirectory () const { return Home / ".Varnholde"; }
        std::string GetSettingsFile (const std::string& name) const { return GetSettingsDirectory() + "/" + name; }
        // Makes the settings directory and writes a file into it.
        void WriteSettingsFile (const std::string& name, const std::string& content) const;
        std::string ReadSettingsFile (const std::string& name) const;

    private:
        TemporaryDirectory Home;
        EnvironmentVariable HomeVariable;
    };
}

#endif
