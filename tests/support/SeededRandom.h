#ifndef VARNHOLDE_TESTS_SUPPORT_SEEDEDRANDOM_H
#define VARNHOLDE_TESTS_SUPPORT_SEEDEDRANDOM_H

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace Varnholde
{
    // Random test input from a seed that a failing test prints (wrap the
    // checks in SCOPED_TRACE(random.Description())). VARNHOLDE_TEST_SEED
    // replays a reported seed; otherwise each test uses its fixed default.
    class SeededRandom
    {
    public:
        explicit SeededRandom(uint64_t defaultSeed)
            : Seed(SeedFromEnvironment(defaultSeed)), Engine(Seed)
        {
        }

        uint64_t GetSeed() const { return Seed; }
        std::string Description() const { return "random seed " + std::to_string(Seed) + " (replay with VARNHOLDE_TEST_SEED)"; }

        // A number from low to high, both included.
        uint64_t Between(uint64_t low, uint64_t high)
        {
            return std::uniform_int_distribution<uint64_t>(low, high)(Engine);
        }

        std::vector<uint8_t> Bytes(size_t size)
        {
            std::vector<uint8_t> bytes(size);
            Fill(bytes.data(), size);
            return bytes;
        }

        void Fill(uint8_t *data, size_t size)
        {
            for (size_t i = 0; i < size; ++i)
                data[i] = static_cast<uint8_t>(Engine());
        }

    private:
        static uint64_t SeedFromEnvironment(uint64_t defaultSeed)
        {
            const char *text = std::getenv("VARNHOLDE_TEST_SEED");
            return text && *text ? std::strtoull(text, nullptr, 0) : defaultSeed;
        }

        uint64_t Seed;
        std::mt19937_64 Engine;
    };
}

#endif
