/*
 * Checks the HMAC and PBKDF2 functions of three hashes, GOST R 34.11-2012, GOST R 34.11-94 and
 * Whirlpool, in three ways. Whirlpool is checked against answers computed elsewhere. Every HMAC is
 * checked against one built by hand from the hash's own init, update and final. PBKDF2 is checked
 * against its own single-block function and the chain of HMACs. Variants() ties each hash to its
 * sizes and functions so each test loops over all three, and BlockInput, Xor and Derive rebuild
 * the PBKDF2 steps from outside, so a disagreement points to the step that differs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypto/pbkdf2/Pbkdf2.h"
#include "tests/crypto/HashDigests.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/SeededRandom.h"

namespace Varnholde
{
    namespace
    {
        // One hash with its HMAC and PBKDF2 functions. Hash() runs init, one
        // update per piece and final, exactly as HMAC drives the hash.
        struct Variant
        {
            const char *Name;
            // Bytes per compression block; HmacByHand sizes the pads by it and hashes any key
            // longer than it.
            size_t BlockSize;
            // Bytes one HMAC or PBKDF2 block yields, the unit for block buffers and for the output
            // lengths that straddle a block.
            size_t DigestSize;
            std::function<Bytes(const std::vector<Bytes> &pieces)> Hash;
            // keyLength is passed apart from key so a test can give a length that differs from
            // key.size(), such as a negative one.
            std::function<Bytes(const Bytes &key, int32_t keyLength, const Bytes &data)> Hmac;
            // Arguments are password and its length, salt and its length, iterations, the output
            // buffer, then the 32-bit block index.
            void (*Block)(const uint8_t *, int32_t, const uint8_t *, int32_t, int32_t, uint8_t *, uint32_t);
            // Same leading arguments as Block, but the last one is the number of key bytes to
            // write.
            void (*Pbkdf2)(const uint8_t *, int32_t, const uint8_t *, int32_t, int32_t, uint8_t *, int32_t);
        };

        const std::vector<Variant> &Variants()
        {
            // Built once on first call; the order matters, since the Whirlpool known-answer test
            // picks index 2.
            static const std::vector<Variant> variants = {
                { "GOST R 34.11-2012", 64, 64,
                  [](const std::vector<Bytes> &pieces) { return StribogDigest(pieces); },
                  [](const Bytes &key, int32_t keyLength, const Bytes &data) {
                      Bytes mac(64);
                      hmac_stribog(key.data(), keyLength, data.data(), int32_t(data.size()), mac.data());
                      return mac;
                  },
                  pbkdf2_block_stribog, pbkdf2_stribog },
                { "GOST R 34.11-94", 32, 32,
                  [](const std::vector<Bytes> &pieces) { return GostHashDigest(pieces); },
                  [](const Bytes &key, int32_t keyLength, const Bytes &data) {
                      Bytes mac(32);
                      hmac_gosthash(key.data(), keyLength, data.data(), int32_t(data.size()), mac.data());
                      return mac;
                  },
                  pbkdf2_block_gosthash, pbkdf2_gosthash },
                { "Whirlpool", 64, 64,
                  [](const std::vector<Bytes> &pieces) { return WhirlpoolDigest(pieces); },
                  [](const Bytes &key, int32_t keyLength, const Bytes &data) {
                      Bytes mac(64);
                      // Only the Whirlpool HMAC takes an output length; 64 asks for the whole
                      // digest.
                      hmac_whirlpool(key.data(), keyLength, data.data(), int32_t(data.size()), mac.data(), 64);
                      return mac;
                  },
                  pbkdf2_block_whirlpool, pbkdf2_whirlpool },
            };
            return variants;
        }

        // RFC 2104 spelt out over the hash's own functions.
        Bytes HmacByHand(const Variant &variant, Bytes key, const Bytes &data)
        {
            // Keys longer than a block are replaced by their digest, while a key of exactly
            // BlockSize bytes is used as it is; the 131-byte key against a 64-byte block becomes
            // 64 bytes here.
            if (key.size() > variant.BlockSize)
                key = variant.Hash({ key });
            // Pads start as the whole constant, so after the XOR the bytes past the key keep 0x36
            // and 0x5C, which is the key's zero padding.
            Bytes innerPad(variant.BlockSize, 0x36), outerPad(variant.BlockSize, 0x5C);
            for (size_t j = 0; j < key.size(); ++j)
            {
                innerPad[j] ^= key[j];
                outerPad[j] ^= key[j];
            }
            // Pad and data go in as separate updates, and the inner digest as its own update after
            // the outer pad, because the GOST hashes give different digests for different cuts of
            // the same message.
            return variant.Hash({ outerPad, variant.Hash({ innerPad, data }) });
        }

        // Appends the block index big-endian: index 1 adds 00 00 00 01, and 0x01020304 adds 01 02
        // 03 04.
        Bytes BlockInput(const Bytes &salt, uint32_t index)
        {
            Bytes input = salt;
            for (int shift = 24; shift >= 0; shift -= 8)
                input.push_back(uint8_t(index >> shift));
            return input;
        }

        // b must be at least as long as a; the result keeps a's length.
        Bytes Xor(Bytes a, const Bytes &b)
        {
            for (size_t i = 0; i < a.size(); ++i)
                a[i] ^= b[i];
            return a;
        }

        // Output is sized to exactly length bytes, and the length goes to the function as a 32-bit
        // signed count.
        Bytes Derive(const Variant &variant, const Bytes &password, const Bytes &salt, int32_t iterations, size_t length)
        {
            Bytes key(length);
            variant.Pbkdf2(password.data(), int32_t(password.size()), salt.data(), int32_t(salt.size()), iterations, key.data(), int32_t(length));
            return key;
        }

        // Takes the string's bytes as they are, without a terminator, so bytes such as 0x0b or
        // 0xaa come through unchanged.
        Bytes FromText(const std::string &text)
        {
            return Bytes(text.begin(), text.end());
        }
    }

    // The keys are 4, 20 and 131 bytes, so the last one takes the path that hashes a key longer
    // than Whirlpool's 64-byte block.
    TEST(Pbkdf2, HmacWhirlpoolGivesTheKnownAnswers)
    {
        struct KnownAnswer { const char *Source; std::string Key, Data; const char *Mac; };
        const KnownAnswer answers[] = {
            { "RFC 4231 case 2 inputs, computed with libgcrypt and OpenSSL", "Jefe", "what do ya want for nothing?",
              "3d595ccd1d4f4cfd045af53ba7d5c8283fee6ded6eaf1269071b6b4ea64800056b5077c6a942cfa1221bd4e5aed791276e5dd46a407d2b8007163d3e7cd1de66" },
            { "RFC 4231 case 1 inputs, computed with libgcrypt and OpenSSL", std::string(20, '\x0b'), "Hi There",
              "8a2c9b1ccf4b28660de78af9db15b7c94d129ec960ca9a950a665ea5e88362e24f4474354e18512d956d9bb7e6bbbb50b9ba0d3093b0a17c6ec2aa91e57169ce" },
            { "RFC 4231 case 6 inputs (131-byte key), computed with libgcrypt and OpenSSL", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
              "bf0c49ca78d52e92357e0ff1c2978f8820c9b4bcbbf5118179ca40385d51bd78956d5a3ba7010effebcbaf5c431f1757742982bdeb69e6bfb415151ab2c2b43f" },
        };
        for (const KnownAnswer &answer : answers)
        {
            const Bytes key = FromText(answer.Key), data = FromText(answer.Data);
            Bytes mac(64);
            hmac_whirlpool(key.data(), int32_t(key.size()), data.data(), int32_t(data.size()), mac.data(), 64);
            EXPECT_EQ(answer.Mac, ToHex(mac)) << answer.Source;
        }
    }

    TEST(Pbkdf2, Pbkdf2WhirlpoolGivesTheKnownAnswers)
    {
        struct KnownAnswer { const char *Source; const char *Salt; int32_t Iterations; const char *Key; };
        const KnownAnswer answers[] = {
            { "computed with libgcrypt and OpenSSL", "73616c74", 1,
              "7e25009bf8afade8ab33911d331b5b3e987fc7c3e2d5fdb3f33c183e837c357850a75eb8baad2c05b1e3bc7068c2a2d5c0f3e586f401610ad02f525c8fcf2cbd" },
            { "computed with libgcrypt and OpenSSL", "73616c74", 2,
              "110b2e4266f03c334f6085bf421a68d6976a2f767e0bb6041a9c9315ec0d249fc8cb5fac1f9f3b87dbb98e9b4b220dfe0d6b55f88109dd558c30f0a0356f7d9f" },
            { "volume header shape (64-byte salt, 1000 iterations, 192 bytes), computed with libgcrypt and OpenSSL",
              "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f", 1000,
              "09526e0537be528fadb974edf19801f67962aa94e6e21d0f566f24b438fed18c1e2f25fa5604e6733d441a422cd311da4f0c87e513624b28a3a58925a076e140"
              "0e4cb9f1e34bd36a47bce0f04565e3b078d27772034e71b3d2049a5044f0ccc318054fd1d175257ff07f748a9a9fe319e74322d216a8f90e0ca61918523786e9"
              "744ae0a752c3c6f443080304267fe8e84e6120449b148b9d9f11e2fcc76f96997578101f426b9a3d7ce25d8dd36a1373ff9134b8ff41dbb9903d30f2097abefc" },
        };
        const Bytes password = FromText("password");
        for (const KnownAnswer &answer : answers)
        {
            const Bytes salt = FromHex(answer.Salt);
            const Bytes expected = FromHex(answer.Key);
            // Variants()[2] is Whirlpool; the length comes from the expected answer, so the
            // 192-byte case asks for three full 64-byte blocks.
            EXPECT_EQ(answer.Key, ToHex(Derive(Variants()[2], password, salt, answer.Iterations, expected.size()))) << answer.Source;
        }
    }

    TEST(Pbkdf2, HmacIsTheRfc2104ConstructionOverTheHash)
    {
        SeededRandom random(0x484d4143);
        SCOPED_TRACE(random.Description());

        for (const Variant &variant : Variants())
        {
            const size_t b = variant.BlockSize;
            // Key lengths sit around the block size: for GOST R 34.11-94, with b of 32, they are
            // 0, 1, 31, 32, 33 and 67, covering empty, padded, exact and hashed keys. Data lengths
            // straddle both the 32- and 64-byte block sizes.
            for (size_t keyLength : { size_t(0), size_t(1), b - 1, b, b + 1, 2 * b + 3 })
                for (size_t dataLength : { 0, 1, 31, 32, 63, 64, 65, 200 })
                {
                    const Bytes key = random.Bytes(keyLength), data = random.Bytes(dataLength);
                    EXPECT_EQ(ToHex(HmacByHand(variant, key, data)), ToHex(variant.Hmac(key, int32_t(key.size()), data)))
                        << variant.Name << ", " << keyLength << "-byte key, " << dataLength << "-byte data";
                }

            // A negative key length is an empty key: pads of 0x36 and 0x5C only.
            const Bytes data = random.Bytes(10);
            // The one-byte buffer with length -1 shows that the key byte is ignored rather than
            // read.
            EXPECT_EQ(ToHex(HmacByHand(variant, {}, data)), ToHex(variant.Hmac(Bytes(1, 0x55), -1, data))) << variant.Name;
        }
    }

    // The block input is the salt followed by the block index; a salt longer
    // than 64 bytes used to overflow the 68-byte buffer it was assembled in.
    // Such salts are now taken whole.
    TEST(Pbkdf2, BlockIsHmacOfSaltAndIndexForSaltsOfAnyLength)
    {
        SeededRandom random(0x53414c54);
        SCOPED_TRACE(random.Description());

        for (const Variant &variant : Variants())
            for (size_t saltLength : { 0, 1, 4, 59, 60, 61, 64, 65, 68, 100, 124, 125, 200, 1000 })
            {
                SCOPED_TRACE(std::string(variant.Name) + ", " + std::to_string(saltLength) + "-byte salt");
                const Bytes password = random.Bytes(random.Between(1, 64));
                // For the 64-byte-block hashes, salts of 60 and 124 bytes plus the 4-byte index
                // fill exactly one and two blocks, and 1000 bytes take the input far past any
                // single block.
                const Bytes salt = random.Bytes(saltLength);

                for (uint32_t index : { 1u, 2u, 0x01020304u })
                {
                    Bytes block(variant.DigestSize);
                    // One iteration, so the block is U1 alone: the HMAC of the password over salt
                    // and index.
                    variant.Block(password.data(), int32_t(password.size()), salt.data(), int32_t(salt.size()), 1, block.data(), index);
                    EXPECT_EQ(ToHex(variant.Hmac(password, int32_t(password.size()), BlockInput(salt, index))), ToHex(block)) << "block " << index;
                }

                // Asking PBKDF2 for exactly one digest must give block 1.
                EXPECT_EQ(ToHex(variant.Hmac(password, int32_t(password.size()), BlockInput(salt, 1))),
                          ToHex(Derive(variant, password, salt, 1, variant.DigestSize)));
            }
    }

    TEST(Pbkdf2, IterationsXorTheChainOfHmacs)
    {
        const Bytes password = FromText("password"), salt = FromText("salt");
        for (const Variant &variant : Variants())
        {
            // U1 is the HMAC over salt and index 1, each later U is the HMAC over the previous U,
            // and the key block is their XOR.
            const Bytes u1 = variant.Hmac(password, int32_t(password.size()), BlockInput(salt, 1));
            const Bytes u2 = variant.Hmac(password, int32_t(password.size()), u1);
            const Bytes u3 = variant.Hmac(password, int32_t(password.size()), u2);
            EXPECT_EQ(ToHex(Xor(Xor(u1, u2), u3)), ToHex(Derive(variant, password, salt, 3, variant.DigestSize))) << variant.Name;

            // An iteration count of 1 or less stops after U1.
            for (int32_t iterations : { 0, -1 })
                EXPECT_EQ(ToHex(u1), ToHex(Derive(variant, password, salt, iterations, variant.DigestSize))) << variant.Name << ", " << iterations << " iterations";
        }
    }

    TEST(Pbkdf2, WritesExactlyTheRequestedLengthFromConsecutiveBlocks)
    {
        const Bytes password = FromText("password"), salt = FromText("salt");
        const int32_t iterations = 5;
        for (const Variant &variant : Variants())
        {
            // Reference output is blocks 1, 2 and 3 laid end to end, each made with the same 5
            // iterations.
            Bytes blocks;
            for (uint32_t index = 1; index <= 3; ++index)
            {
                Bytes block(variant.DigestSize);
                variant.Block(password.data(), int32_t(password.size()), salt.data(), int32_t(salt.size()), iterations, block.data(), index);
                blocks.insert(blocks.end(), block.begin(), block.end());
            }

            const size_t d = variant.DigestSize;
            // For GOST R 34.11-94, d is 32, giving lengths 0, 1, 4, 31, 32, 33, 64 and 69; the
            // last needs 5 bytes of the third block.
            for (size_t length : { size_t(0), size_t(1), size_t(4), d - 1, d, d + 1, size_t(64), 2 * d + 5 })
            {
                // Sixteen guard bytes of 0xEE after the requested length reveal any write beyond
                // it.
                Bytes out(length + 16, 0xEE);
                variant.Pbkdf2(password.data(), int32_t(password.size()), salt.data(), int32_t(salt.size()), iterations, out.data(), int32_t(length));
                EXPECT_EQ(ToHex(blocks.data(), length), ToHex(out.data(), length)) << variant.Name << ", " << length << " bytes";
                EXPECT_EQ(Bytes(16, 0xEE), Bytes(out.begin() + length, out.end())) << variant.Name << ": written past " << length << " bytes";
            }
        }
    }

    TEST(Pbkdf2, HmacWhirlpoolWritesAtMostOneDigest)
    {
        const Bytes key = FromText("key"), data = FromText("data");
        Bytes full(64);
        hmac_whirlpool(key.data(), int32_t(key.size()), data.data(), int32_t(data.size()), full.data(), 64);

        struct Case { int32_t OutLength; size_t Written; };
        // Requests above 64 are cut to one digest, and 0 or negative lengths write nothing.
        for (const Case &c : { Case { 100, 64 }, Case { 10, 10 }, Case { 0, 0 }, Case { -5, 0 } })
        {
            // The 128-byte buffer leaves room to detect writes past 64 even when 100 is requested.
            Bytes out(128, 0xEE);
            hmac_whirlpool(key.data(), int32_t(key.size()), data.data(), int32_t(data.size()), out.data(), c.OutLength);
            EXPECT_EQ(ToHex(full.data(), c.Written), ToHex(out.data(), c.Written)) << "out length " << c.OutLength;
            EXPECT_EQ(Bytes(128 - c.Written, 0xEE), Bytes(out.begin() + c.Written, out.end())) << "out length " << c.OutLength;
        }
    }
}
