#ifndef VARNHOLDE_TESTS_CRYPTO_WIPE_REGISTERWIPECALLER_H
#define VARNHOLDE_TESTS_CRYPTO_WIPE_REGISTERWIPECALLER_H

namespace Varnholde
{
    // Three times value, with twice value kept across a register wipe where
    // the optimiser likes to keep it: in a vector register. Built optimised
    // whatever the build type (see CMakeLists.txt), so that in a build with
    // link-time optimisation a wipe whose clobbers the compiler misreads
    // loses the value.
    double TripledAcrossAvxRegisterWipe(double value);
    double TripledAcrossAvx512RegisterWipe(double value);
}

#endif
