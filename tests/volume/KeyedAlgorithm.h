#ifndef VARNHOLDE_TESTS_VOLUME_KEYEDALGORITHM_H
#define VARNHOLDE_TESTS_VOLUME_KEYEDALGORITHM_H

#include <cstdint>
#include <vector>

#include "platform/SharedPtr.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/EncryptionModeXTS.h"

namespace Varnholde
{
    // The algorithm keyed with key and given an XTS mode keyed with xtsKey,
    // as a volume keys it from the two halves of its master key.
    inline SharedPtr<EncryptionAlgorithm> KeyAlgorithm (SharedPtr<EncryptionAlgorithm> algorithm,
        const std::vector<uint8_t>& key, const std::vector<uint8_t>& xtsKey)
    {
        algorithm->SetKey (ConstBufferPtr (key.data(), key.size()));
        SharedPtr<EncryptionMode> mode (new EncryptionModeXTS());
        mode->SetKey (ConstBufferPtr (xtsKey.data(), xtsKey.size()));
        algorithm->SetMode (mode);
        return algorithm;
    }
}

#endif
