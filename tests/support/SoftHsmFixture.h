#ifndef VARNHOLDE_TESTS_SUPPORT_SOFTHSMFIXTURE_H
#define VARNHOLDE_TESTS_SUPPORT_SOFTHSMFIXTURE_H

#include <string>

#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    // A SoftHSM2 token store of one test's own: a directory under TMPDIR with
    // a configuration that SOFTHSM2_CONF names for as long as the fixture
    // lives (the module reads it when it is initialised). Its destructor puts
    // SOFTHSM2_CONF back and removes the directory, also after a failure.
    // Unload the module before the fixture goes.
    //
    // SoftHSM2 always keeps one uninitialised token besides those initialised
    // here, and gives initialised tokens large random slot ids: tests take
    // the ids from InitializeToken, never from constants.
    class SoftHsmFixture
    {
    public:
        static const char* const ModulePath;

        SoftHsmFixture ();
        SoftHsmFixture (const SoftHsmFixture&) = delete;
        SoftHsmFixture& operator= (const SoftHsmFixture&) = delete;
        ~SoftHsmFixture ();

        // Initialises the free token with a label and a user PIN and returns
        // the slot id under which softhsm2-util now lists it. The PINs pass
        // on softhsm2-util's command line: test PINs only.
        unsigned long InitializeToken (const std::string& label, const std::string& userPin);
        // Slot id of the token with this label, as softhsm2-util lists it.
        unsigned long FindSlot (const std::string& label) const;

    private:
        // Each part undoes itself, so a constructor that fails half way
        // leaves nothing behind either; members go in reverse order.
        struct ConfigurationVariable
        {
            explicit ConfigurationVariable (const std::string& value);
            ~ConfigurationVariable ();
            bool WasSet;
            std::string PreviousValue;
        };

        static std::string WriteConfiguration (const TemporaryDirectory& directory);

        TemporaryDirectory Directory;
        ConfigurationVariable Configuration;
    };
}

#endif
