#ifndef VARNHOLDE_CRYPTO_CRYPTOWIPE_H
#define VARNHOLDE_CRYPTO_CRYPTOWIPE_H

#include <cstddef>

namespace Varnholde
{
    // Sets size bytes to zero in a way the optimiser may not drop, even when
    // the memory is never read again (stack temporaries holding key or hash
    // state). The primitives cannot use the platform library's wipe.
    void crypto_wipe(void *data, size_t size);
}

#endif
