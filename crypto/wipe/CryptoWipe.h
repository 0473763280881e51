#ifndef VARNHOLDE_CRYPTO_CRYPTOWIPE_H
#define VARNHOLDE_CRYPTO_CRYPTOWIPE_H

#include <cstddef>

namespace Varnholde
{
    // Sets size bytes to zero in a way the optimiser may not drop, even when
    // the memory is never read again (stack temporaries holding key or hash
    // state). The primitives cannot use the platform library's wipe.
    void crypto_wipe(void *data, size_t size);

    // Clears the stack just below the caller's frame, where the functions
    // it called last kept their locals and spilled registers. The hash
    // compressions work on locals the optimiser may keep in registers or
    // spill anywhere in their frames, which is faster than state in a
    // record whose address escapes to crypto_wipe; their callers clear the
    // frames with this once per update or final. Covers frames up to
    // crypto_wipe_stack_size bytes.
    void crypto_wipe_stack();
    const size_t crypto_wipe_stack_size = 1024;

    // The same for the vector block functions, whose frames hold the
    // registers of whole batches of blocks that the compiler spilled. Their
    // files are compiled alike in every build type (crypto/CMakeLists.txt),
    // and the wipe test checks that no call of theirs reaches deeper.
    void crypto_wipe_vector_stack();
    const size_t crypto_wipe_vector_stack_size = 3072;
}

#endif
