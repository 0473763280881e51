#ifndef VARNHOLDE_TESTS_CRYPTO_WIPE_WIPEPROBE_H
#define VARNHOLDE_TESTS_CRYPTO_WIPE_WIPEPROBE_H

#include <cstddef>
#include <cstdint>

// x86-64 only. What a call leaves behind, seen from the assembly helper in
// WipeProbe.S: C++ code between the call and the look would itself use the
// registers and the stack below it.

namespace Varnholde
{
    const size_t WipeProbeRegisterCount = 32;
    const size_t WipeProbeRegisterSize = 64;
    const uint8_t WipeProbeFill = 0x5C;

    extern "C"
    {
        // Fills stackSize bytes below the stack pointer with WipeProbeFill,
        // calls call(context) with the stack pointer where the filling
        // ended, then copies the vector registers to registers (zmm0 to
        // zmm31 when withAvx512 is not 0, else ymm0 to ymm15 in the low 32
        // bytes of each 64) and the stackSize bytes below the stack pointer,
        // lowest address first, to stack.
        void wipe_probe_call(void (*call)(void *context), void *context,
            uint8_t (*registers)[WipeProbeRegisterSize], int withAvx512, uint8_t *stack, size_t stackSize);
    }
}

#endif
