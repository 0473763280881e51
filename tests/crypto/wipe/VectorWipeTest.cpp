// Each vector function of each path this processor runs, called with a known
// key: afterwards every vector register the path uses is clear, and the
// stack below the caller holds no key word, round key or whitening value and
// nothing but the call chain's own few words; the call reached no deeper
// into the stack than the wipe that follows it clears. The registers and the
// stack are read by an assembly helper (WipeProbe.S), so that no C++ code
// runs in between. A path that keeps a portable function has nothing of its
// own to wipe there: that case is skipped, as is a path this processor lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "crypto/CipherPath.h"
#include "crypto/gost28147/Gost28147.h"
#include "crypto/grasshopper/GrasshopperFast.h"
#include "crypto/wipe/CryptoWipe.h"
#include "crypto/xts/XtsWhitening.h"
#include "tests/crypto/HexBytes.h"
#include "tests/crypto/wipe/WipeProbe.h"
#include "tests/support/ForcedCipherPath.h"
#include "tests/support/SeededRandom.h"

namespace Varnholde
{
    namespace
    {
        // Unoptimised frames of the block functions reach some 65 KB.
        const size_t ProbedStackSize = 256 * 1024;

        // Below the frames that a wipe clears, or below the caller of a
        // function that wipes no stack, lie only the return addresses and
        // saved registers of the calls on the way.
        const size_t CallChainSlack = 256;

        // Blocks (or whitening values) per call: several full batches of
        // every path and a short one.
        const size_t Blocks = 301;

        enum class VectorFunction
        {
            GostEncrypt,
            GostDecrypt,
            GrasshopperEncrypt,
            GrasshopperDecrypt,
            XtsWhiten128,
            XtsWhiten64,
            GostXtsEncrypt,
            GostXtsDecrypt,
            GrasshopperXtsEncrypt,
            GrasshopperXtsDecrypt,
        };

        const VectorFunction EveryVectorFunction[] = {
            VectorFunction::GostEncrypt, VectorFunction::GostDecrypt, VectorFunction::GrasshopperEncrypt,
            VectorFunction::GrasshopperDecrypt, VectorFunction::XtsWhiten128, VectorFunction::XtsWhiten64,
            VectorFunction::GostXtsEncrypt, VectorFunction::GostXtsDecrypt, VectorFunction::GrasshopperXtsEncrypt,
            VectorFunction::GrasshopperXtsDecrypt,
        };

        std::string NameOf(VectorFunction function)
        {
            switch (function)
            {
            case VectorFunction::GostEncrypt: return "gost_encrypt_blocks";
            case VectorFunction::GostDecrypt: return "gost_decrypt_blocks";
            case VectorFunction::GrasshopperEncrypt: return "grasshopper_encrypt_blocks";
            case VectorFunction::GrasshopperDecrypt: return "grasshopper_decrypt_blocks";
            case VectorFunction::XtsWhiten128: return "xts_whiten_128";
            case VectorFunction::GostXtsEncrypt: return "gost_xts_encrypt_units";
            case VectorFunction::GostXtsDecrypt: return "gost_xts_decrypt_units";
            case VectorFunction::GrasshopperXtsEncrypt: return "grasshopper_xts_encrypt_blocks";
            case VectorFunction::GrasshopperXtsDecrypt: return "grasshopper_xts_decrypt_blocks";
            default: return "xts_whiten_64";
            }
        }

        // The function's entry in a path's table, to tell a vector form from
        // the portable one that a path may keep.
        const void *EntryOf(const cipher_path_functions &functions, VectorFunction function)
        {
            switch (function)
            {
            case VectorFunction::GostEncrypt: return reinterpret_cast<const void *>(functions.gost_encrypt_blocks);
            case VectorFunction::GostDecrypt: return reinterpret_cast<const void *>(functions.gost_decrypt_blocks);
            case VectorFunction::GrasshopperEncrypt: return reinterpret_cast<const void *>(functions.grasshopper_encrypt_blocks);
            case VectorFunction::GrasshopperDecrypt: return reinterpret_cast<const void *>(functions.grasshopper_decrypt_blocks);
            case VectorFunction::XtsWhiten128: return reinterpret_cast<const void *>(functions.xts_whiten_128);
            case VectorFunction::GostXtsEncrypt: return reinterpret_cast<const void *>(functions.gost_xts_encrypt_units);
            case VectorFunction::GostXtsDecrypt: return reinterpret_cast<const void *>(functions.gost_xts_decrypt_units);
            case VectorFunction::GrasshopperXtsEncrypt: return reinterpret_cast<const void *>(functions.grasshopper_xts_encrypt_blocks);
            case VectorFunction::GrasshopperXtsDecrypt: return reinterpret_cast<const void *>(functions.grasshopper_xts_decrypt_blocks);
            default: return reinterpret_cast<const void *>(functions.xts_whiten_64);
            }
        }

        struct KeyFragment
        {
            std::string Name;
            Bytes Pattern;
        };

        // One call of a function with its key and data, in the heap, so that
        // nothing of the key lies in the stack probed but what the call put
        // there.
        class KeyedCall
        {
        public:
            KeyedCall(VectorFunction function, const cipher_path_functions &functions, SeededRandom &random)
                : Function(function), Functions(functions), Data(random.Bytes(16 * Blocks)), Output(16 * Blocks)
            {
                switch (function)
                {
                case VectorFunction::GostEncrypt:
                case VectorFunction::GostDecrypt:
                    MakeGostKey();
                    break;
                case VectorFunction::GrasshopperEncrypt:
                case VectorFunction::GrasshopperDecrypt:
                    MakeGrasshopperKey();
                    break;
                case VectorFunction::GostXtsEncrypt:
                case VectorFunction::GostXtsDecrypt:
                    MakeGostKey();
                    MakeTweak(random, false);
                    break;
                case VectorFunction::GrasshopperXtsEncrypt:
                case VectorFunction::GrasshopperXtsDecrypt:
                    MakeGrasshopperKey();
                    MakeTweak(random, true);
                    break;
                default:
                    MakeTweak(random, Function == VectorFunction::XtsWhiten128);
                    break;
                }
            }

            static void Run(void *context)
            {
                static_cast<KeyedCall *>(context)->Call();
            }

            // What must not be left anywhere: the key words, the round keys,
            // the whitening values.
            const std::vector<KeyFragment> &Secrets() const { return Fragments; }

        private:
            void Call()
            {
                switch (Function)
                {
                case VectorFunction::GostEncrypt:
                    Functions.gost_encrypt_blocks(Data.data(), Output.data(), Blocks, &GostSchedule);
                    break;
                case VectorFunction::GostDecrypt:
                    Functions.gost_decrypt_blocks(Data.data(), Output.data(), Blocks, &GostSchedule);
                    break;
                case VectorFunction::GrasshopperEncrypt:
                    Functions.grasshopper_encrypt_blocks(&GrasshopperSchedule, Data.data(), Blocks);
                    break;
                case VectorFunction::GrasshopperDecrypt:
                    Functions.grasshopper_decrypt_blocks(&GrasshopperSchedule, Data.data(), Blocks);
                    break;
                case VectorFunction::XtsWhiten128:
                    Functions.xts_whiten_128(Data.data(), Output.data(), Blocks, Tweak.data());
                    break;
                case VectorFunction::XtsWhiten64:
                    Functions.xts_whiten_64(Data.data(), Output.data(), Blocks, Tweak.data());
                    break;
                case VectorFunction::GostXtsEncrypt:
                    Functions.gost_xts_encrypt_units(Data.data(), Blocks, &GostSchedule, Tweaks.data(), UnitNumbers.data());
                    break;
                case VectorFunction::GostXtsDecrypt:
                    Functions.gost_xts_decrypt_units(Data.data(), Blocks, &GostSchedule, Tweaks.data(), UnitNumbers.data());
                    break;
                case VectorFunction::GrasshopperXtsEncrypt:
                    Functions.grasshopper_xts_encrypt_blocks(&GrasshopperSchedule, Data.data(), Blocks, Tweaks.data());
                    break;
                case VectorFunction::GrasshopperXtsDecrypt:
                    Functions.grasshopper_xts_decrypt_blocks(&GrasshopperSchedule, Data.data(), Blocks, Tweaks.data());
                    break;
                }
            }

            // Key words with no zero byte and none like the probe's filling,
            // unlike anything else a frame holds (addresses, counts).
            void MakeGostKey()
            {
                const Bytes key = FromHex("a7c3e1f9b2d4869c1e3b5d7f92a4c6e8f1d3b597e2c4a6881b3d5f7193a5c7e9");
                gost_set_key(key.data(), &GostSchedule);
                for (int word = 0; word < 8; ++word)
                    Fragments.push_back({ "key word K" + std::to_string(word), Bytes(key.begin() + 4 * word, key.begin() + 4 * word + 4) });
            }

            // The round keys chosen, not expanded from a key: sixteen equal
            // bytes each, so that a round key broadcast byte by byte over a
            // register, as the byte-sliced form holds it, is as plain to see
            // as one in its own order. Eight equal bytes are the trace.
            void MakeGrasshopperKey()
            {
                const uint8_t roundKeyBytes[10] = { 0x3b, 0x4e, 0x61, 0x72, 0x8d, 0x96, 0xa9, 0xb4, 0xc7, 0xd2 };
                for (int round = 0; round < 10; ++round)
                {
                    std::memset(GrasshopperSchedule.encrypt_keys[round], roundKeyBytes[round], 16);
                    std::memset(GrasshopperSchedule.decrypt_keys[round], roundKeyBytes[round], 16);
                    Fragments.push_back({ "round key K" + std::to_string(round + 1), Bytes(8, roundKeyBytes[round]) });
                }
            }

            // The values T x^j through the last the function may have worked
            // out ahead (a register's worth past the end), from the portable
            // whitening, each 64-bit half on its own. Every data unit has
            // the same T, and unit number 0, which leaves the key words as
            // they are.
            void MakeTweak(SeededRandom &random, bool wide)
            {
                Tweak = random.Bytes(16);
                const size_t blockSize = wide ? 16 : 8;
                const size_t unitBlocks = wide ? xts_unit_blocks_128 : xts_unit_blocks_64;
                for (size_t unit = 0; unit < (Blocks + unitBlocks - 1) / unitBlocks; ++unit)
                {
                    Tweaks.insert(Tweaks.end(), Tweak.begin(), Tweak.begin() + long(blockSize));
                    UnitNumbers.insert(UnitNumbers.end(), 8, 0);
                }
                const size_t values = Blocks + 64 / blockSize;
                Bytes zeros(blockSize * values), whitening(blockSize * values);
                if (wide)
                    xts_whiten_128(zeros.data(), whitening.data(), values, Tweak.data());
                else
                    xts_whiten_64(zeros.data(), whitening.data(), values, Tweak.data());
                for (size_t half = 0; half < whitening.size() / 8; ++half)
                {
                    Bytes pattern(whitening.begin() + 8 * half, whitening.begin() + 8 * half + 8);
                    if (pattern != Bytes(8, 0))
                        Fragments.push_back({ "whitening value " + std::to_string(8 * half / blockSize) + " (bytes "
                            + std::to_string(8 * half % blockSize) + " to " + std::to_string(8 * half % blockSize + 7) + ")", pattern });
                }
            }

            const VectorFunction Function;
            const cipher_path_functions &Functions;
            gost_key_schedule GostSchedule {};
            grasshopper_fast_schedule GrasshopperSchedule {};
            Bytes Tweak;
            Bytes Tweaks;
            Bytes UnitNumbers;
            Bytes Data;
            Bytes Output;
            std::vector<KeyFragment> Fragments;
        };

        bool HasAvx512Registers()
        {
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx512f");
        }

        // What the probe saw after one call.
        struct Leftovers
        {
            uint8_t Registers[WipeProbeRegisterCount][WipeProbeRegisterSize] {};
            std::vector<uint8_t> Stack = std::vector<uint8_t>(ProbedStackSize);

            // How far below the caller the call changed the stack.
            size_t Depth() const
            {
                const auto firstChanged = std::find_if(Stack.begin(), Stack.end(), [](uint8_t byte) { return byte != WipeProbeFill; });
                return size_t(Stack.end() - firstChanged);
            }

            // The bytes the call left below its caller: neither cleared nor
            // the probe's filling.
            size_t BytesLeft() const
            {
                return size_t(std::count_if(Stack.begin(), Stack.end(), [](uint8_t byte) { return byte != 0 && byte != WipeProbeFill; }));
            }
        };

        // The call is made once before it is looked at: the first call of a
        // library function (explicit_bzero in the wipes) goes through the
        // dynamic linker, whose frame for binding it lies below the wipe.
        // The program binds those long before it encrypts anything, at its
        // first wipe of a key.
        Leftovers Probe(void (*call)(void *), void *context)
        {
            call(context);
            Leftovers leftovers;
            wipe_probe_call(call, context, leftovers.Registers, HasAvx512Registers(), leftovers.Stack.data(), leftovers.Stack.size());
            return leftovers;
        }

        std::vector<size_t> Occurrences(const uint8_t *data, size_t size, const Bytes &pattern)
        {
            std::vector<size_t> at;
            for (const uint8_t *found = data; (found = std::search(found, data + size, pattern.begin(), pattern.end())) != data + size; ++found)
                at.push_back(size_t(found - data));
            return at;
        }

        // The registers a path's code uses: ymm0 to ymm15 for AVX2, all 32
        // zmm registers for AVX-512. Each must be found cleared; what one
        // holds of the key is named.
        std::vector<std::string> RegistersLeft(const Leftovers &leftovers, cipher_path path, const std::vector<KeyFragment> &secrets)
        {
            const bool zmm = path == cipher_path::avx512;
            const size_t registers = zmm ? WipeProbeRegisterCount : 16;
            const size_t size = zmm ? WipeProbeRegisterSize : 32;
            const std::string name = zmm ? "zmm" : "ymm";
            std::vector<std::string> found;
            for (size_t r = 0; r < registers; ++r)
            {
                const uint8_t *contents = leftovers.Registers[r];
                if (std::all_of(contents, contents + size, [](uint8_t byte) { return byte == 0; }))
                    continue;
                std::string held;
                for (const KeyFragment &secret : secrets)
                {
                    if (!Occurrences(contents, size, secret.Pattern).empty())
                        held += (held.empty() ? ", holding " : ", ") + secret.Name;
                }
                found.push_back(name + std::to_string(r) + " not cleared" + held);
            }
            return found;
        }

        std::vector<std::string> SecretsOnTheStack(const Leftovers &leftovers, const std::vector<KeyFragment> &secrets)
        {
            // Below the depth the call reached lies the probe's filling alone.
            const size_t depth = leftovers.Depth();
            const uint8_t *reached = leftovers.Stack.data() + leftovers.Stack.size() - depth;
            std::vector<std::string> found;
            for (const KeyFragment &secret : secrets)
            {
                const std::vector<size_t> at = Occurrences(reached, depth, secret.Pattern);
                if (!at.empty())
                    found.push_back(secret.Name + " in " + std::to_string(at.size()) + " places, " + std::to_string(depth - at.back())
                        + " to " + std::to_string(depth - at.front()) + " bytes below the caller");
            }
            return found;
        }

        std::string Listed(const std::vector<std::string> &lines)
        {
            std::string text;
            for (const std::string &line : lines)
                text += "\n  " + line;
            return text;
        }

        void CallVectorStackWipe(void *)
        {
            crypto_wipe_vector_stack();
        }

        // How far below its caller crypto_wipe_vector_stack clears, its own
        // call of the clearing included.
        size_t VectorStackWipeReach()
        {
            return Probe(CallVectorStackWipe, nullptr).Depth();
        }

        // Whether the function clears the stack below it (the block
        // functions) or spills nothing that it would have to (the whitening).
        bool WipesItsFrames(VectorFunction function)
        {
            return function != VectorFunction::XtsWhiten128 && function != VectorFunction::XtsWhiten64;
        }

        struct PathAndFunction
        {
            cipher_path Path;
            VectorFunction Function;
        };

        std::vector<PathAndFunction> EveryPathAndFunction()
        {
            std::vector<PathAndFunction> cases;
            for (cipher_path path : { cipher_path::avx2, cipher_path::avx512 })
            {
                for (VectorFunction function : EveryVectorFunction)
                    cases.push_back({ path, function });
            }
            return cases;
        }

        std::string CaseName(const ::testing::TestParamInfo<PathAndFunction> &info)
        {
            return CipherPathShortName(info.param.Path) + "_" + NameOf(info.param.Function);
        }

        class VectorFunctionWipe : public ::testing::TestWithParam<PathAndFunction>
        {
        protected:
            void SetUp() override
            {
                if (!Forced.IsForced())
                    GTEST_SKIP() << "this processor cannot run the path";
                const cipher_path_functions &portable = PortableFunctions();
                if (EntryOf(cipher_path_in_use(), GetParam().Function) == EntryOf(portable, GetParam().Function))
                    GTEST_SKIP() << "the path runs the portable function, which has no vector form to wipe";
            }

            static const cipher_path_functions &PortableFunctions()
            {
                ForcedCipherPath portable(cipher_path::portable);
                return cipher_path_in_use();
            }

            ForcedCipherPath Forced { GetParam().Path };
            SeededRandom Random { 0x57495045 };
        };

        TEST_P(VectorFunctionWipe, LeavesTheVectorRegistersCleared)
        {
            SCOPED_TRACE(Random.Description());
            KeyedCall call(GetParam().Function, cipher_path_in_use(), Random);
            const Leftovers leftovers = Probe(KeyedCall::Run, &call);
            const std::vector<std::string> found = RegistersLeft(leftovers, GetParam().Path, call.Secrets());
            EXPECT_TRUE(found.empty()) << "after the call:" << Listed(found);
        }

        TEST_P(VectorFunctionWipe, LeavesTheStackBelowItsCallerCleared)
        {
#if defined(VARNHOLDE_SANITIZER_BUILD)
            GTEST_SKIP() << "sanitizer builds lay frames out their own way";
#endif
            SCOPED_TRACE(Random.Description());
            KeyedCall call(GetParam().Function, cipher_path_in_use(), Random);
            const Leftovers leftovers = Probe(KeyedCall::Run, &call);
            const std::vector<std::string> found = SecretsOnTheStack(leftovers, call.Secrets());
            EXPECT_TRUE(found.empty()) << "after the call:" << Listed(found);

            EXPECT_LE(leftovers.BytesLeft(), CallChainSlack)
                << "the call left " << leftovers.BytesLeft() << " bytes uncleared below its caller (" << leftovers.Depth()
                << " bytes deep): more than the calls on the way keep, spilled registers";

            const size_t cleared = WipesItsFrames(GetParam().Function) ? VectorStackWipeReach() : 0;
            EXPECT_LE(leftovers.Depth(), cleared + CallChainSlack)
                << "the call reached " << leftovers.Depth() << " bytes below its caller; the wipe after it clears "
                << cleared << " bytes: its frames outgrew the wipe";
        }

        INSTANTIATE_TEST_SUITE_P(EveryPath, VectorFunctionWipe, ::testing::ValuesIn(EveryPathAndFunction()), CaseName);

        // A line in every run of the suite that says which paths it covered
        // on this machine: a runner without AVX-512 passes with those cases
        // skipped, and should say so.
        class CipherPathsRun : public ::testing::Environment
        {
        public:
            void SetUp() override
            {
                std::string run, missing;
                for (cipher_path path : EveryCipherPath())
                {
                    std::string &list = cipher_path_supported(path) ? run : missing;
                    list += (list.empty() ? "" : ", ") + CipherPathShortName(path);
                }
                std::cout << "Cipher paths this processor runs: " << run << "; missing: " << (missing.empty() ? "none" : missing)
                          << std::endl;
            }
        };

        ::testing::Environment *const CipherPathsRunReport = ::testing::AddGlobalTestEnvironment(new CipherPathsRun);
    }
}
