#include "crypto/wipe/CryptoWipe.h"

#include <string.h>

namespace Varnholde
{
    void crypto_wipe(void *data, size_t size)
    {
        // explicit_bzero is a clearing primitive the compiler treats as
        // having an observable effect, unlike memset on a dying object.
        explicit_bzero(data, size);
    }

    namespace
    {
        template <size_t Size>
        inline __attribute__((always_inline)) void WipeFrames()
        {
            unsigned char frames[Size];
            explicit_bzero(frames, sizeof(frames));
        }
    }

    // Not inlined, so that their frames lie where the callee frames they
    // clear lay, starting at the caller's stack pointer.
    __attribute__((noinline)) void crypto_wipe_stack()
    {
        WipeFrames<crypto_wipe_stack_size>();
    }

    __attribute__((noinline)) void crypto_wipe_vector_stack()
    {
        WipeFrames<crypto_wipe_vector_stack_size>();
    }
}
