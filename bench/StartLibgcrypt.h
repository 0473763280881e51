#ifndef VARNHOLDE_BENCH_STARTLIBGCRYPT_H
#define VARNHOLDE_BENCH_STARTLIBGCRYPT_H

#include <gcrypt.h>

namespace Varnholde
{
    // libgcrypt must be initialised once before its first use; the
    // benchmarks that compare with it call this first.
    inline void StartLibgcrypt()
    {
        static const bool started = [] {
            gcry_check_version(GCRYPT_VERSION);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
            return true;
        }();
        (void) started;
    }
}

#endif
