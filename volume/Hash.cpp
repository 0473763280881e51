/*
 * Implements the checks of the Hash base and the three hash algorithms offered for volumes. Each
 * algorithm keeps its C library context inside the base's secure Context buffer, which is sized to
 * that context and initialised in the constructor, so a new object accepts ProcessData at once.
 * ProcessData passes data of any length to the C update function in pieces small enough for its
 * 32-bit length argument. GetDigest checks that the buffer has room and then calls the final
 * function.
 */
#include "volume/Hash.h"

#include <limits>

#include "crypto/gosthash/GostHash.h"
#include "crypto/stribog/Stribog.h"
#include "crypto/whirlpool/Whirlpool.h"
#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    HashList Hash::GetAvailableAlgorithms ()
    {
        // Each call builds new instances in a fixed order: Stribog, GostHash, Whirlpool.
        HashList hashes;
        hashes.push_back (SharedPtr<Hash> (new Stribog()));
        hashes.push_back (SharedPtr<Hash> (new GostHash()));
        hashes.push_back (SharedPtr<Hash> (new Whirlpool()));
        return hashes;
    }

    void Hash::ValidateDataParameters (const ConstBufferPtr& data) const
    {
        // Empty data is refused; ProcessData itself accepts it and changes nothing.
        if (data.Size() < 1)
            throw ParameterIncorrect (SRC_POS);
    }

    void Hash::ValidateDigestParameters (const BufferPtr& buffer) const
    {
        // Stricter than CheckDigestRoom: here a larger buffer is refused as well.
        if (buffer.Size() != GetDigestSize())
            throw ParameterIncorrect (SRC_POS);
    }

    // The primitives write a whole digest: a smaller buffer would be
    // overrun. A larger one (a random pool) is fine.
    void Hash::CheckDigestRoom (const BufferPtr& buffer) const
    {
        if (buffer.Size() < GetDigestSize())
            throw ParameterIncorrect (SRC_POS);
    }

    namespace
    {
        // The primitives count lengths in 32 bits; larger data goes in pieces.
        template <class Absorb>
        void ProcessInPieces (const ConstBufferPtr& data, size_t largestPiece, Absorb absorb)
        {
            const byte* bytes = data.GetData();
            size_t remaining = data.Size();

            // Empty data makes no call to absorb at all.
            while (remaining > 0)
            {
                // For 5 GiB (5368709120 bytes) with a largest piece of 4294967295, the pieces are
                // 4294967295 and then 1073741825 bytes. The cast below cannot truncate, because
                // every caller passes a largest piece that fits in uint32.
                const size_t piece = remaining < largestPiece ? remaining : largestPiece;
                absorb (bytes, static_cast<uint32> (piece));
                bytes += piece;
                remaining -= piece;
            }
        }
    }

    // GOST R 34.11-2012

    Stribog::Stribog ()
    {
        // The context lives in the secure buffer, so it is erased with the object rather than left
        // on the heap.
        Context.Allocate (sizeof (stribog_ctx));
        Init();
    }

    void Stribog::Init ()
    {
        stribog_init (reinterpret_cast<stribog_ctx*> (Context.GetData()));
    }

    void Stribog::ProcessData (const ConstBufferPtr& data)
    {
        stribog_ctx* context = reinterpret_cast<stribog_ctx*> (Context.GetData());
        // The largest piece is the largest length a uint32 can carry.
        ProcessInPieces (data, std::numeric_limits<uint32>::max(),
            [context] (const byte* bytes, uint32 length) { stribog_update (context, bytes, length); });
    }

    void Stribog::GetDigest (const BufferPtr& buffer)
    {
        CheckDigestRoom (buffer);
        stribog_final (reinterpret_cast<stribog_ctx*> (Context.GetData()), buffer.GetData());
    }

    // GOST R 34.11-94

    GostHash::GostHash ()
    {
        Context.Allocate (sizeof (gosthash_ctx));
        Init();
    }

    void GostHash::Init ()
    {
        gosthash_init (reinterpret_cast<gosthash_ctx*> (Context.GetData()));
    }

    void GostHash::ProcessData (const ConstBufferPtr& data)
    {
        gosthash_ctx* context = reinterpret_cast<gosthash_ctx*> (Context.GetData());
        ProcessInPieces (data, std::numeric_limits<uint32>::max(),
            [context] (const byte* bytes, uint32 length) { gosthash_update (bytes, length, context); });
    }

    void GostHash::GetDigest (const BufferPtr& buffer)
    {
        CheckDigestRoom (buffer);
        gosthash_final (reinterpret_cast<gosthash_ctx*> (Context.GetData()), buffer.GetData());
    }

    // Whirlpool

    Whirlpool::Whirlpool ()
    {
        Context.Allocate (sizeof (whirlpool_ctx));
        Init();
    }

    void Whirlpool::Init ()
    {
        whirlpool_init (reinterpret_cast<whirlpool_ctx*> (Context.GetData()));
    }

    void Whirlpool::ProcessData (const ConstBufferPtr& data)
    {
        // whirlpool_add counts bits in 32 bits: pieces of less than 2^29 bytes.
        whirlpool_ctx* context = reinterpret_cast<whirlpool_ctx*> (Context.GetData());
        // A piece of 2^28 bytes gives length * 8 = 2^31 bits, which is still within uint32
        // arithmetic.
        ProcessInPieces (data, size_t (1) << 28,
            [context] (const byte* bytes, uint32 length) { whirlpool_add (bytes, length * 8, context); });
    }

    void Whirlpool::GetDigest (const BufferPtr& buffer)
    {
        CheckDigestRoom (buffer);
        whirlpool_finalize (reinterpret_cast<whirlpool_ctx*> (Context.GetData()), buffer.GetData());
    }
}
