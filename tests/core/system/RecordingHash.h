#ifndef VARNHOLDE_TESTS_CORE_SYSTEM_RECORDINGHASH_H
#define VARNHOLDE_TESTS_CORE_SYSTEM_RECORDINGHASH_H

#include <vector>

#include "volume/Hash.h"

namespace Varnholde
{
    // A stand-in hash for watching the random pool: it records every input
    // (the random generator always hashes its whole pool, so each input is
    // the pool at that moment) and answers with digests that depend only on
    // how many it has given out, so the pool's every change can be
    // predicted.
    class RecordingHash : public Hash
    {
    public:
        explicit RecordingHash (size_t digestSize) : DigestSize (digestSize), InitCount (0) { }

        // Digest number `index` (from 0).
        std::vector<byte> DigestNumber (size_t index) const
        {
            std::vector<byte> digest (DigestSize);
            for (size_t i = 0; i < DigestSize; ++i)
                digest[i] = static_cast<byte> (index * 37 + i * 11 + 5);
            return digest;
        }

        void GetDigest (const BufferPtr& buffer) override
        {
            const std::vector<byte> digest = DigestNumber (DigestsGiven++);
            BufferPtr (buffer.GetData(), DigestSize).CopyFrom (ConstBufferPtr (digest.data(), digest.size()));
        }

        size_t GetBlockSize () const override { return DigestSize; }
        size_t GetDigestSize () const override { return DigestSize; }
        std::wstring GetName () const override { return L"recording"; }
        SharedPtr<Hash> CreateNew () const override { return SharedPtr<Hash> (new RecordingHash (DigestSize)); }
        void Init () override { ++InitCount; }

        void ProcessData (const ConstBufferPtr& data) override
        {
            Inputs.emplace_back (data.GetData(), data.GetData() + data.Size());
        }

        const size_t DigestSize;
        size_t DigestsGiven = 0;
        size_t InitCount;
        std::vector<std::vector<byte> > Inputs;
    };
}

#endif
