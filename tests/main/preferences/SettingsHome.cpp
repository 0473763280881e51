/*
 * Points HOME at a temporary directory for the object's lifetime, sets up wxWidgets once per
 * process with the application name, and writes or reads whole files in the settings directory.
 */
#include "tests/main/preferences/SettingsHome.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

namespace Varnholde
{
    // Home is declared before HomeVariable, so it already exists when its path is handed over.
    SettingsHome::SettingsHome () : HomeVariable ("HOME", Home.GetPath())
    {
        // Being static, this is initialised once per process.
        static wxInitializer library;
        EXPECT_TRUE (library.IsOk());
        wxTheApp->SetAppName (L"Varnholde");
    }

    void SettingsHome::WriteSettingsFile (const std::string& name, const std::string& content) const
    {
        mkdir (GetSettingsDirectory().c_str(), 0700);
        std::ofstream file (GetSettingsFile (name), std::ios::binary);
        file << content;
        EXPECT_TRUE (file.good()) << name;
    }

    std::string SettingsHome::ReadSettingsFile (const std::string& name) const
    {
        std::ifstream file (GetSettingsFile (name), std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        return content.str();
    }
}
