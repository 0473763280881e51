#ifndef VARNHOLDE_CRYPTO_REGISTERPIN_H
#define VARNHOLDE_CRYPTO_REGISTERPIN_H

#include <cstdint>

namespace Varnholde
{
    // The table-driven rounds of Stribog and Whirlpool take each 64-bit row
    // apart from its low end, two bytes at a time (the second from the
    // high-byte register), while eight accumulators stay in registers. Left
    // alone, the optimiser recomputes every byte from the original row with
    // its own copy and shift, and regroups the XORs by accumulator, which
    // keeps all eight rows alive at once and spills. An empty statement that
    // claims to change a value stops both; it emits no instruction.
    //
    // Pinning the address of the lookup tables once per compression keeps
    // the optimiser from recomputing it, into a register the byte split
    // would rather use, at every other lookup.
    template <class Value>
    inline void PinInRegister(Value &value)
    {
        __asm__("" : "+r"(value));
    }

    inline void PinInRegisters(uint64_t (&values)[8])
    {
        __asm__("" : "+r"(values[0]), "+r"(values[1]), "+r"(values[2]), "+r"(values[3]),
                     "+r"(values[4]), "+r"(values[5]), "+r"(values[6]), "+r"(values[7]));
    }
}

#endif
