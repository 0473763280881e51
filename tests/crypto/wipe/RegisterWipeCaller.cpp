/*
 * Each function keeps twice its argument live across one vector-register wipe and then adds the
 * argument. A register clobbered without the compiler knowing changes the result from exactly
 * three times the value.
 */
#include "tests/crypto/wipe/RegisterWipeCaller.h"

#include "crypto/wipe/VectorRegisterWipe.h"

namespace Varnholde
{
    __attribute__((noinline)) double TripledAcrossAvxRegisterWipe(double value)
    {
        const double doubled = value * 2.0;
        crypto_wipe_avx_registers();
        return doubled + value;
    }

    __attribute__((noinline)) double TripledAcrossAvx512RegisterWipe(double value)
    {
        const double doubled = value * 2.0;
        crypto_wipe_avx512_registers();
        return doubled + value;
    }
}
