#ifndef VARNHOLDE_CRYPTO_GOST28147GROUPS_H
#define VARNHOLDE_CRYPTO_GOST28147GROUPS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/gost28147/Gost28147.h"
#include "crypto/wipe/CryptoWipe.h"

// The rounds of GOST 28147-89 over groups of blocks side by side, as its
// vector forms run them. Each names a type Lanes in its own file's
// anonymous namespace, so that every instantiation below belongs to that
// file and is built with its instruction set, with:
//   Vector               a register of 32-bit lanes, a block's half in each
//   BlocksPerGroup       the blocks of one register
//   MaxGroups            the groups that go side by side at most
//   Tables, MakeTables   the schedule's table laid out for the lookups
//   Load, Store          a group's halves from and to its (at most
//                        BlocksPerGroup) blocks, touching nothing beyond,
//                        whitened by a whitening's Apply in order: of each
//                        register of blocks, Apply(blocks), or of the
//                        group's halves, Apply(n1, n2)
//   XtsWhitening         XTS's whitening of blocks in GF(2^64), made from T:
//                        Apply XORs T x^j into blocks j to j + n - 1 (from
//                        j = 0) and moves on by their n blocks. Where it
//                        whitens halves, Next() also gives a group's values
//                        as a GroupValues, itself a whitening of that group
//   KeyWord              a key word in every lane
//   Round                other XOR (S(n + k) rotated left by 11)
//   WipeRegisters        clears the registers the file's code uses

namespace Varnholde
{
    namespace Gost28147Groups
    {
        // The blocks of an XTS data unit.
        const size_t XtsUnitBlocks = 64;

        // The blocks as they are: ECB.
        struct NoWhitening
        {
            template <class Vector>
            Vector Apply(Vector blocks) const
            {
                return blocks;
            }

            template <class Vector>
            void Apply(Vector &, Vector &) const
            {
            }
        };

        // The 32 rounds over groups side by side, group g with the key words
        // at keyOf(g).
        template <class Lanes, int Groups, bool Encrypt, class KeyOf>
        inline __attribute__((always_inline)) void RunRounds(typename Lanes::Vector (&n1)[Groups], typename Lanes::Vector (&n2)[Groups],
            const KeyOf &keyOf, const typename Lanes::Tables &tables)
        {
            const uint8_t *keyOrder = Encrypt ? gost_encryption_key_order : gost_decryption_key_order;
#pragma GCC unroll 8
            for (int round = 0; round < 31; ++round)
            {
#pragma GCC unroll 8
                for (int g = 0; g < Groups; ++g)
                {
                    const typename Lanes::Vector next = Lanes::Round(n1[g], Lanes::KeyWord(keyOf(g)[keyOrder[round]]), n2[g], tables);
                    n2[g] = n1[g];
                    n1[g] = next;
                }
            }
            // The last round does not swap the halves.
#pragma GCC unroll 8
            for (int g = 0; g < Groups; ++g)
                n2[g] = Lanes::Round(n1[g], Lanes::KeyWord(keyOf(g)[keyOrder[31]]), n2[g], tables);
        }

        // The whitening is applied twice to each block, before and after the
        // rounds: the values of the groups' blocks are made again for the
        // second time rather than kept, which costs a few instructions per
        // register and neither memory nor registers for the rounds.
        template <class Lanes, int Groups, bool Encrypt, class Whitening>
        inline __attribute__((always_inline)) void TransformGroups(const uint8_t *in, uint8_t *out, size_t blocks,
            const uint32_t *key, const typename Lanes::Tables &tables, Whitening &whitening)
        {
            Whitening before = whitening;
            typename Lanes::Vector n1[Groups], n2[Groups];
#pragma GCC unroll 8
            for (int g = 0; g < Groups; ++g)
                Lanes::Load(in + 8 * Lanes::BlocksPerGroup * g, blocks - Lanes::BlocksPerGroup * g, n1[g], n2[g], before);

            RunRounds<Lanes, Groups, Encrypt>(n1, n2, [key](int) { return key; }, tables);

#pragma GCC unroll 8
            for (int g = 0; g < Groups; ++g)
                Lanes::Store(n1[g], n2[g], out + 8 * Lanes::BlocksPerGroup * g, blocks - Lanes::BlocksPerGroup * g, whitening);
        }

        // Two whole XTS data units side by side, each with its own key words
        // and whitening: where one unit fills fewer registers than the
        // processor has, the latency of each round's lookups, not the
        // processor's width, bounds it alone. Each group's whitening values
        // are made once and kept in the frame for the way out: loading them
        // costs fewer vector instructions than making them again.
        template <class Lanes, bool Encrypt, class Whitening>
        inline __attribute__((always_inline)) void TransformUnitPair(uint8_t *data, const uint32_t *firstKey, const uint32_t *secondKey,
            const typename Lanes::Tables &tables, Whitening &firstWhitening, Whitening &secondWhitening)
        {
            constexpr int UnitGroups = XtsUnitBlocks / Lanes::BlocksPerGroup;
            const size_t groupBytes = 8 * Lanes::BlocksPerGroup;
            typename Whitening::GroupValues values[2 * UnitGroups];
#pragma GCC unroll 8
            for (int g = 0; g < UnitGroups; ++g)
            {
                values[g] = firstWhitening.Next();
                values[UnitGroups + g] = secondWhitening.Next();
            }

            typename Lanes::Vector n1[2 * UnitGroups], n2[2 * UnitGroups];
#pragma GCC unroll 16
            for (int g = 0; g < 2 * UnitGroups; ++g)
                Lanes::Load(data + groupBytes * g, Lanes::BlocksPerGroup, n1[g], n2[g], values[g]);

            const auto keyOf = [firstKey, secondKey](int g) { return g < UnitGroups ? firstKey : secondKey; };
            RunRounds<Lanes, 2 * UnitGroups, Encrypt>(n1, n2, keyOf, tables);

#pragma GCC unroll 16
            for (int g = 0; g < 2 * UnitGroups; ++g)
                Lanes::Store(n1[g], n2[g], data + groupBytes * g, Lanes::BlocksPerGroup, values[g]);
        }

        // Fewer blocks than MaxGroups groups hold: as few groups as take them.
        template <class Lanes, int Groups, bool Encrypt, class Whitening>
        inline __attribute__((always_inline)) void TransformShortRun(const uint8_t *in, uint8_t *out, size_t count,
            const uint32_t *key, const typename Lanes::Tables &tables, Whitening &whitening)
        {
            if constexpr (Groups > 1)
            {
                if (count <= Lanes::BlocksPerGroup * (Groups - 1))
                    return TransformShortRun<Lanes, Groups - 1, Encrypt>(in, out, count, key, tables, whitening);
            }
            TransformGroups<Lanes, Groups, Encrypt>(in, out, count, key, tables, whitening);
        }

        template <class Lanes, bool Encrypt, class Whitening>
        inline __attribute__((always_inline)) void TransformBlocks(const uint8_t *in, uint8_t *out, size_t count, const uint32_t *key,
            const typename Lanes::Tables &tables, Whitening &whitening)
        {
            const size_t groupsOfBlocks = Lanes::BlocksPerGroup * Lanes::MaxGroups;
            for (; count >= groupsOfBlocks; count -= groupsOfBlocks, in += 8 * groupsOfBlocks, out += 8 * groupsOfBlocks)
                TransformGroups<Lanes, Lanes::MaxGroups, Encrypt>(in, out, groupsOfBlocks, key, tables, whitening);
            if (count > 0)
                TransformShortRun<Lanes, Lanes::MaxGroups, Encrypt>(in, out, count, key, tables, whitening);
        }

        template <class Lanes, bool Encrypt>
        __attribute__((noinline)) void TransformRun(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule)
        {
            const typename Lanes::Tables tables = Lanes::MakeTables(schedule);
            NoWhitening none;
            TransformBlocks<Lanes, Encrypt>(in, out, count, schedule->key, tables, none);
        }

        // XTS over data units of 64 blocks (XtsRuns.h): each unit with its
        // own whitening and key words, both made here; they live in this
        // frame and in registers only. Two units at a time where the
        // registers hold them both.
        template <class Lanes, bool Encrypt>
        __attribute__((noinline)) void TransformXtsRun(uint8_t *data, size_t count, const gost_key_schedule *schedule,
            const uint8_t *tweaks, const uint8_t *unitNumbers)
        {
            const typename Lanes::Tables tables = Lanes::MakeTables(schedule);
            // Only the key words are written; the table is the one laid out
            // above.
            gost_key_schedule unit;
            if constexpr (Lanes::MaxGroups * Lanes::BlocksPerGroup >= 2 * XtsUnitBlocks)
            {
                for (; count >= 2 * XtsUnitBlocks; count -= 2 * XtsUnitBlocks, data += 16 * XtsUnitBlocks, tweaks += 16, unitNumbers += 16)
                {
                    uint32_t firstKey[8];
                    gost_xor_key(schedule, &unit, unitNumbers, 2);
                    std::memcpy(firstKey, unit.key, sizeof(firstKey));
                    gost_xor_key(schedule, &unit, unitNumbers + 8, 2);
                    typename Lanes::XtsWhitening firstWhitening(tweaks), secondWhitening(tweaks + 8);
                    TransformUnitPair<Lanes, Encrypt>(data, firstKey, unit.key, tables, firstWhitening, secondWhitening);
                }
            }
            for (; count > 0; tweaks += 8, unitNumbers += 8)
            {
                const size_t blocks = count < XtsUnitBlocks ? count : XtsUnitBlocks;
                gost_xor_key(schedule, &unit, unitNumbers, 2);
                typename Lanes::XtsWhitening whitening(tweaks);
                TransformBlocks<Lanes, Encrypt>(data, data, blocks, unit.key, tables, whitening);
                data += 8 * blocks;
                count -= blocks;
            }
        }

        // The table, the key words and the whitening stayed in vector
        // registers and, where the compiler spilled them, in the frames of
        // TransformRun and TransformXtsRun, which lay where
        // crypto_wipe_vector_stack clears.
        template <class Lanes>
        inline __attribute__((always_inline)) void WipeAfterRun()
        {
            Lanes::WipeRegisters();
            crypto_wipe_vector_stack();
        }

        template <class Lanes, bool Encrypt>
        inline __attribute__((always_inline)) void TransformRunAndWipe(const uint8_t *in, uint8_t *out, size_t count,
            const gost_key_schedule *schedule)
        {
            TransformRun<Lanes, Encrypt>(in, out, count, schedule);
            WipeAfterRun<Lanes>();
        }

        template <class Lanes, bool Encrypt>
        inline __attribute__((always_inline)) void TransformXtsRunAndWipe(uint8_t *data, size_t count, const gost_key_schedule *schedule,
            const uint8_t *tweaks, const uint8_t *unitNumbers)
        {
            TransformXtsRun<Lanes, Encrypt>(data, count, schedule, tweaks, unitNumbers);
            WipeAfterRun<Lanes>();
        }
    }
}

#endif
