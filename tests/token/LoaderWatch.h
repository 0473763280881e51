#ifndef VARNHOLDE_TESTS_TOKEN_LOADERWATCH_H
#define VARNHOLDE_TESTS_TOKEN_LOADERWATCH_H

#include "tests/token/module/TestModuleState.h"

namespace Varnholde
{
    // The test binary is linked with -Wl,--wrap=dlopen,--wrap=dlclose: while
    // a module state is attached, every dlopen and dlclose of the code under
    // test is appended to its calls ("dlopen", "dlclose", the handle in
    // Object), between the module's own calls, so their order shows.
    class LoaderWatch
    {
    public:
        static void Attach (TestModuleState* state);
        static void Detach ();

    private:
        LoaderWatch () = delete;
    };
}

#endif
