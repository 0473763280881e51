/*
 * Copies serialised data out of memory streams into plain vectors. SerializedBytes serialises an
 * object into a fresh MemoryStream, and StreamBytes copies that stream's contents out;
 * MemoryStreamOver gives a stream over existing bytes, so a stored form can be read back.
 */
#ifndef VARNHOLDE_TESTS_CORE_WIREBYTES_H
#define VARNHOLDE_TESTS_CORE_WIREBYTES_H

#include <vector>

#include "platform/MemoryStream.h"
#include "platform/Serializable.h"
#include "platform/SharedPtr.h"

namespace Varnholde
{
    // The serialised records of the core as plain byte vectors, so that two
    // forms compare with EXPECT_EQ.

    inline SharedPtr<Stream> NewMemoryStream ()
    {
        return SharedPtr<Stream> (new MemoryStream);
    }

    inline SharedPtr<Stream> MemoryStreamOver (const std::vector<byte>& bytes)
    {
        return SharedPtr<Stream> (new MemoryStream (ConstBufferPtr (bytes.data(), bytes.size())));
    }

    inline std::vector<byte> StreamBytes (const SharedPtr<Stream>& stream)
    {
        // The reference dynamic_cast throws std::bad_cast when the stream is not a MemoryStream.
        ConstBufferPtr bytes = static_cast<ConstBufferPtr> (dynamic_cast<const MemoryStream&> (*stream));
        return std::vector<byte> (bytes.GetData(), bytes.GetData() + bytes.Size());
    }

    inline std::vector<byte> SerializedBytes (const Serializable& object)
    {
        SharedPtr<Stream> stream = NewMemoryStream();
        object.Serialize (stream);
        return StreamBytes (stream);
    }
}

#endif
