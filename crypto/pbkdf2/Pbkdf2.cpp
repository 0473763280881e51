#include "crypto/pbkdf2/Pbkdf2.h"

#include <string.h>

#include "crypto/gosthash/GostHash.h"
#include "crypto/stribog/Stribog.h"
#include "crypto/whirlpool/Whirlpool.h"
#include "crypto/wipe/CryptoWipe.h"

namespace Varnholde
{
    namespace
    {
        uint32_t CountOf(int32_t length)
        {
            return length > 0 ? static_cast<uint32_t>(length) : 0;
        }

        // The bytes from..from+count-1 of the PBKDF2 block input: the salt
        // followed by the 4-byte block index.
        void GatherBlockInput(uint8_t *piece, const uint8_t *salt, uint32_t saltLength, const uint8_t (&index)[4], uint32_t from, uint32_t count)
        {
            for (uint32_t i = 0; i < count; ++i)
            {
                const uint32_t position = from + i;
                piece[i] = position < saltLength ? salt[position] : index[position - saltLength];
            }
        }

        // The keyed start and the block input of a hash whose updates
        // append: the pad goes in whole, then the salt and the index one
        // after the other.
        template <class Driver>
        struct AppendingHash
        {
            template <class Context>
            static void StartKeyed(Context *ctx, const uint8_t *pad)
            {
                Driver::Init(ctx);
                Driver::Update(ctx, pad, Driver::BlockSize);
            }

            template <class Context>
            static void UpdateBlockInput(Context *ctx, const uint8_t *salt, uint32_t saltLength, const uint8_t (&index)[4])
            {
                Driver::Update(ctx, salt, saltLength);
                Driver::Update(ctx, index, 4);
            }
        };

        // Drivers of the three hashes: record type, sizes, the three calls,
        // the keyed start and the block input.
        struct StribogDriver
        {
            typedef stribog_ctx Context;
            static const uint32_t BlockSize = 64;
            static const uint32_t DigestSize = 64;

            static void Init(Context *ctx) { stribog_init(ctx); }
            static void Update(Context *ctx, const uint8_t *data, uint32_t length) { stribog_update(ctx, data, length); }
            static void Final(Context *ctx, uint8_t *digest) { stribog_final(ctx, digest); }

            // An update holds back a full block until more data comes, and
            // every HMAC here updates its records with its message (or the
            // inner digest) before final, which absorbs the held pad first.
            // An update of 0 bytes absorbs it at once instead, to the same
            // state, so that the keyed records are taken over with the pad
            // already compressed: one compression less per hash in every
            // PBKDF2 iteration.
            static void StartKeyed(Context *ctx, const uint8_t *pad)
            {
                Init(ctx);
                Update(ctx, pad, BlockSize);
                Update(ctx, pad, 0);
            }

            // One update over the salt and the index. An update absorbs its
            // data from the end in 64-byte blocks and holds back the leading 1
            // to 64 bytes; updates of the 64-byte pieces from the end of the
            // input, then of its leading remainder, absorb and hold exactly
            // the same. So the input is never assembled whole, and a salt of
            // any length is taken.
            static void UpdateBlockInput(Context *ctx, const uint8_t *salt, uint32_t saltLength, const uint8_t (&index)[4])
            {
                const uint32_t total = saltLength + 4;
                const uint32_t leading = (total - 1) % 64 + 1;
                uint8_t piece[64];
                for (uint32_t end = total; end > leading; end -= 64)
                {
                    GatherBlockInput(piece, salt, saltLength, index, end - 64, 64);
                    Update(ctx, piece, 64);
                }
                GatherBlockInput(piece, salt, saltLength, index, 0, leading);
                Update(ctx, piece, leading);
            }
        };

        struct GostHashDriver : AppendingHash<GostHashDriver>
        {
            typedef gosthash_ctx Context;
            static const uint32_t BlockSize = 32;
            static const uint32_t DigestSize = 32;

            static void Init(Context *ctx) { gosthash_init(ctx); }
            static void Update(Context *ctx, const uint8_t *data, uint32_t length) { gosthash_update(data, length, ctx); }
            static void Final(Context *ctx, uint8_t *digest) { gosthash_final(ctx, digest); }
        };

        struct WhirlpoolDriver : AppendingHash<WhirlpoolDriver>
        {
            typedef whirlpool_ctx Context;
            static const uint32_t BlockSize = 64;
            static const uint32_t DigestSize = 64;

            static void Init(Context *ctx) { whirlpool_init(ctx); }

            // whirlpool_add counts bits in 32 bits: at most 2^28 bytes a call.
            static void Update(Context *ctx, const uint8_t *data, uint32_t length)
            {
                const uint32_t largestCall = 1U << 28;
                for (; length > largestCall; length -= largestCall, data += largestCall)
                    whirlpool_add(data, largestCall * 8, ctx);
                whirlpool_add(data, length * 8, ctx);
            }

            static void Final(Context *ctx, uint8_t *digest) { whirlpool_finalize(ctx, digest); }
        };

        template <class Hash>
        struct HmacPbkdf2
        {
            typedef typename Hash::Context Context;
            static const uint32_t BlockSize = Hash::BlockSize;
            static const uint32_t DigestSize = Hash::DigestSize;

            static void FillPad(uint8_t (&pad)[BlockSize], const uint8_t *key, uint32_t keyLength, uint8_t value)
            {
                for (uint32_t j = 0; j < BlockSize; ++j)
                    pad[j] = static_cast<uint8_t>((j < keyLength ? key[j] : 0) ^ value);
            }

            // The two keyed start records of HMAC: each started with its
            // padded key block. Records are plain data, so an HMAC under the
            // same key may start from copies of them: the results are those
            // of preparing the pads anew for every HMAC, and PBKDF2 saves the
            // compression of both pads in each iteration.
            static void PrepareKey(const uint8_t *key, uint32_t keyLength, Context &innerStart, Context &outerStart)
            {
                uint8_t hashedKey[DigestSize];
                uint8_t pad[BlockSize];

                if (keyLength > BlockSize)
                {
                    Hash::Init(&innerStart);
                    Hash::Update(&innerStart, key, keyLength);
                    Hash::Final(&innerStart, hashedKey);
                    crypto_wipe(&innerStart, sizeof(innerStart));
                    key = hashedKey;
                    keyLength = DigestSize;
                }

                FillPad(pad, key, keyLength, 0x36);
                Hash::StartKeyed(&innerStart, pad);

                FillPad(pad, key, keyLength, 0x5C);
                Hash::StartKeyed(&outerStart, pad);

                crypto_wipe(hashedKey, sizeof(hashedKey));
                crypto_wipe(pad, sizeof(pad));
            }

            // The working record and inner digest of Finish. They hold
            // key-dependent state and are wiped once, after the last HMAC
            // that uses them, rather than after every one.
            struct Scratch
            {
                Context ctx;
                uint8_t innerDigest[DigestSize];
            };

            // HMAC of the message that feedMessage adds to the inner record,
            // written to out (one digest).
            template <class MessageFeeder>
            static void Finish(const Context &innerStart, const Context &outerStart, MessageFeeder feedMessage, Scratch &scratch, uint8_t *out)
            {
                scratch.ctx = innerStart;
                feedMessage(&scratch.ctx);
                Hash::Final(&scratch.ctx, scratch.innerDigest);

                scratch.ctx = outerStart;
                Hash::Update(&scratch.ctx, scratch.innerDigest, DigestSize);
                Hash::Final(&scratch.ctx, out);
            }

            static void Hmac(const uint8_t *key, int32_t keyLength, const uint8_t *data, int32_t dataLength, uint8_t *out)
            {
                Context innerStart, outerStart;
                Scratch scratch;
                PrepareKey(key, CountOf(keyLength), innerStart, outerStart);
                Finish(innerStart, outerStart, [&](Context *ctx) { Hash::Update(ctx, data, CountOf(dataLength)); }, scratch, out);
                crypto_wipe(&innerStart, sizeof(innerStart));
                crypto_wipe(&outerStart, sizeof(outerStart));
                crypto_wipe(&scratch, sizeof(scratch));
            }

            static void Block(const uint8_t *password, int32_t passwordLength, const uint8_t *salt, int32_t saltLength, int32_t iterations, uint8_t *out, uint32_t blockIndex)
            {
                const uint8_t index[4] = { uint8_t(blockIndex >> 24), uint8_t(blockIndex >> 16), uint8_t(blockIndex >> 8), uint8_t(blockIndex) };
                Context innerStart, outerStart;
                Scratch scratch;
                uint8_t u[DigestSize];

                PrepareKey(password, CountOf(passwordLength), innerStart, outerStart);
                Finish(innerStart, outerStart, [&](Context *ctx) { Hash::UpdateBlockInput(ctx, salt, CountOf(saltLength), index); }, scratch, u);
                memcpy(out, u, DigestSize);

                // U_j = HMAC(password, U_(j-1)), each XORed into the block.
                for (int32_t j = 2; j <= iterations; ++j)
                {
                    Finish(innerStart, outerStart, [&](Context *ctx) { Hash::Update(ctx, u, DigestSize); }, scratch, u);
                    for (uint32_t k = 0; k < DigestSize; ++k)
                        out[k] ^= u[k];
                }

                crypto_wipe(&innerStart, sizeof(innerStart));
                crypto_wipe(&outerStart, sizeof(outerStart));
                crypto_wipe(&scratch, sizeof(scratch));
                crypto_wipe(u, sizeof(u));
            }

            static void Derive(const uint8_t *password, int32_t passwordLength, const uint8_t *salt, int32_t saltLength, int32_t iterations, uint8_t *out, int32_t outLength)
            {
                const uint32_t length = CountOf(outLength);
                if (length == 0)
                    return;

                const uint32_t blocks = (length + DigestSize - 1) / DigestSize;
                for (uint32_t i = 1; i < blocks; ++i)
                    Block(password, passwordLength, salt, saltLength, iterations, out + (i - 1) * DigestSize, i);

                uint8_t last[DigestSize];
                Block(password, passwordLength, salt, saltLength, iterations, last, blocks);
                memcpy(out + (blocks - 1) * DigestSize, last, length - (blocks - 1) * DigestSize);
                crypto_wipe(last, sizeof(last));
            }
        };
    }

    void hmac_stribog(const uint8_t *key, int32_t keyLength, const uint8_t *data, int32_t dataLength, uint8_t *out)
    {
        HmacPbkdf2<StribogDriver>::Hmac(key, keyLength, data, dataLength, out);
    }

    void hmac_gosthash(const uint8_t *key, int32_t keyLength, const uint8_t *data, int32_t dataLength, uint8_t *out)
    {
        HmacPbkdf2<GostHashDriver>::Hmac(key, keyLength, data, dataLength, out);
    }

    void hmac_whirlpool(const uint8_t *key, int32_t keyLength, const uint8_t *data, int32_t dataLength, uint8_t *out, int32_t outLength)
    {
        if (outLength <= 0)
            return;
        uint8_t mac[WhirlpoolDriver::DigestSize];
        HmacPbkdf2<WhirlpoolDriver>::Hmac(key, keyLength, data, dataLength, mac);
        memcpy(out, mac, outLength < int32_t(sizeof(mac)) ? size_t(outLength) : sizeof(mac));
        crypto_wipe(mac, sizeof(mac));
    }

    void pbkdf2_block_stribog(const uint8_t *password, int32_t passwordLength, const uint8_t *salt, int32_t saltLength, int32_t iterations, uint8_t *out, uint32_t blockIndex)
    {
        HmacPbkdf2<StribogDriver>::Block(password, passwordLength, salt, saltLength, iterations, out, blockIndex);
    }

    void pbkdf2_block_gosthash(const uint8_t *password, int32_t passwordLength, const uint8_t *salt, int32_t saltLength, int32_t iterations, uint8_t *out, uint32_t blockIndex)
    {
        HmacPbkdf2<GostHashDriver>::Block(password, passwordLength, salt, saltLength, iterations, out, blockIndex);
    }

    void pbkdf2_block_whirlpool(const uint8_t *password, int32_t passwordLength, const uint8_t *salt, int32_t saltLength, int32_t iterations, uint8_t *out, uint32_t blockIndex)
    {
        HmacPbkdf2<WhirlpoolDriver>::Block(password, passwordLength, salt, saltLength, iterations, out, blockIndex);
    }

    void pbkdf2_stribog(const uint8_t *password, int32_t passwordLength, const uint8_t *salt, int32_t saltLength, int32_t iterations, uint8_t *out, int32_t outLength)
    {
        HmacPbkdf2<StribogDriver>::Derive(password, passwordLength, salt, saltLength, iterations, out, outLength);
    }

    void pbkdf2_gosthash(const uint8_t *password, int32_t passwordLength, const uint8_t *salt, int32_t saltLength, int32_t iterations, uint8_t *out, int32_t outLength)
    {
        HmacPbkdf2<GostHashDriver>::Derive(password, passwordLength, salt, saltLength, iterations, out, outLength);
    }

    void pbkdf2_whirlpool(const uint8_t *password, int32_t passwordLength, const uint8_t *salt, int32_t saltLength, int32_t iterations, uint8_t *out, int32_t outLength)
    {
        HmacPbkdf2<WhirlpoolDriver>::Derive(password, passwordLength, salt, saltLength, iterations, out, outLength);
    }
}
