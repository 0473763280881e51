#ifndef VARNHOLDE_TESTS_VOLUME_HOSTOPEN_SEAMVOLUMEHOST_H
#define VARNHOLDE_TESTS_VOLUME_HOSTOPEN_SEAMVOLUMEHOST_H

#include <string>

#include "tests/volume/VolumeHost.h"

namespace Varnholde
{
    // The host of the seam tests: 1 MiB, a normal second-generation volume
    // with its data area from SeamVolumeDataStart, opened with "password".
    const uint64 SeamVolumeDataStart = 131072;

    inline void MakeSeamVolumeHost (const std::string& path)
    {
        VolumeHost host (path, 1 << 20);
        HeaderFields fields;
        fields.DataKey = Bytes (64, 0x11);
        fields.EncryptedAreaStart = SeamVolumeDataStart;
        fields.VolumeDataSize = fields.EncryptedAreaLength = (1 << 20) - 2 * SeamVolumeDataStart;
        host.WriteHeader (0, fields, 65536, "password", Pkcs5HmacStribog(), GOST(), Bytes (64, 0x22));
    }
}

#endif
