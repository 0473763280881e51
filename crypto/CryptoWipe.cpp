#include "crypto/CryptoWipe.h"

#include <string.h>

namespace Varnholde
{
    void crypto_wipe(void *data, size_t size)
    {
        // explicit_bzero is a clearing primitive the compiler treats as
        // having an observable effect, unlike memset on a dying object.
        explicit_bzero(data, size);
    }

    // Not inlined, so that its frame lies where the callee frames it clears
    // lay, starting at the caller's stack pointer.
    __attribute__((noinline)) void crypto_wipe_stack()
    {
        unsigned char frames[crypto_wipe_stack_size];
        explicit_bzero(frames, sizeof(frames));
    }
}
