#ifndef VARNHOLDE_CORE_SYSTEM_PROGRAMENVIRONMENT_H
#define VARNHOLDE_CORE_SYSTEM_PROGRAMENVIRONMENT_H

#include "platform/PlatformBase.h"

namespace Varnholde
{
    // The variables of the environment that the program itself reads: the
    // ids of the user who ran sudo (SUDO_UID, SUDO_GID), the prefix of the
    // default mount points (VARNHOLDE_MOUNT_PREFIX) and the temporary
    // directory (TMPDIR). One reader for every process of the program.
    //
    // A process that acts as root for a user (the elevated service) takes
    // them out of the environment that sudo gave it, and gives itself one
    // of its own (Isolate): nothing else the user set reaches it or the
    // programs it starts.
    class ProgramEnvironment
    {
    public:
        // The variable's value, null when it is unset: from the environment,
        // or, once Isolate has run, as it was then.
        static const char* Get (const char* variableName);
        // The decimal id that the variable holds; false when it is unset or
        // holds no such number. A number beyond the 32-bit ids is none either:
        // cut down to 32 bits, 4294967296 would become 0, the administrator.
        static bool GetId (const char* variableName, uint32& id);

        // Keeps the program's variables, clears the environment, and sets
        // only SystemSearchPath as PATH and a locale as LANG (the process's
        // own locale too): the one in use when its name is a plain locale
        // name the system holds, else "C.UTF-8" (NotApplicable when the
        // system holds neither). Once per process: AlreadyInitialized the
        // second time, and nothing changes. Call it before any other thread
        // exists.
        static void Isolate ();

        static const char* const SystemSearchPath;
        static const char* const FallbackLocale;

    private:
        ProgramEnvironment () = delete;
    };
}

#endif
