/*
 * Builds a VolumeHeader in memory that carries a chosen layout's header size, volume type, data
 * start and data size, so that geometry checks can run on a header without a real volume behind
 * it.
 */
#ifndef VARNHOLDE_TESTS_VOLUME_HEADERWITHGEOMETRY_H
#define VARNHOLDE_TESTS_VOLUME_HEADERWITHGEOMETRY_H

#include "tests/crypto/HexBytes.h"
#include "volume/VolumeHeader.h"
#include "volume/VolumeLayout.h"

namespace Varnholde
{
    // A header of the layout's size holding the given geometry, as a
    // decrypted one would.
    inline SharedPtr<VolumeHeader> HeaderWith (const VolumeLayout& layout, VolumeType::Enum type, uint64 dataSize, uint64 dataStart)
    {
        // The key, salt and cipher are fixed filler. Callers only depend on the geometry fields:
        // type, sector size, data size and data start.
        const Bytes key (64, 7), salt (64, 9);
        VolumeHeaderCreationOptions options;
        options.DataKey = ConstBufferPtr (key.data(), key.size());
        options.EncryptionAlgorithm.Reset (new GOST());
        options.HeaderKey = ConstBufferPtr (key.data(), key.size());
        options.Salt = ConstBufferPtr (salt.data(), salt.size());
        options.SectorSize = 512;
        options.VolumeDataSize = dataSize;
        options.VolumeDataStart = dataStart;
        options.Type = type;

        // The encrypted image is scratch space that is discarded on return. The returned header
        // keeps the fields given in options.
        SharedPtr<VolumeHeader> header (new VolumeHeader (layout.GetHeaderSize()));
        Bytes image (layout.GetHeaderSize());
        header->Create (BufferPtr (image.data(), image.size()), options);
        return header;
    }
}

#endif
