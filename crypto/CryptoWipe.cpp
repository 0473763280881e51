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
}
