/*
 * While a module state is attached, each dlopen and dlclose appends a call to that state, named
 * after the function and carrying the handle as an integer; when detached, the wrappers only
 * forward. The state is not owned, so it has to be detached before it is destroyed.
 */
#include "tests/token/LoaderWatch.h"

#include <cstdint>

extern "C" void* __real_dlopen (const char* file, int mode);
extern "C" int __real_dlclose (void* handle);

namespace Varnholde
{
    namespace
    {
        TestModuleState* WatchedState = nullptr;

        void RecordLoaderCall (const char* function, void* handle)
        {
            if (!WatchedState)
                return;

            WatchedState->Calls.push_back (TestModuleCall());
            WatchedState->Calls.back().Function = function;
            WatchedState->Calls.back().Object = reinterpret_cast<std::uintptr_t> (handle);
        }
    }

    void LoaderWatch::Attach (TestModuleState* state)
    {
        WatchedState = state;
    }

    void LoaderWatch::Detach ()
    {
        WatchedState = nullptr;
    }
}

extern "C" void* __wrap_dlopen (const char* file, int mode)
{
    void* handle = __real_dlopen (file, mode);
    Varnholde::RecordLoaderCall ("dlopen", handle);
    return handle;
}

extern "C" int __wrap_dlclose (void* handle)
{
    // Recorded first: the module's state may go with its last reference.
    Varnholde::RecordLoaderCall ("dlclose", handle);
    return __real_dlclose (handle);
}
