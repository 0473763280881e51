#ifndef VARNHOLDE_TESTS_TOKEN_ERASEWATCH_H
#define VARNHOLDE_TESTS_TOKEN_ERASEWATCH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Varnholde
{
    // The test binary is linked with -Wl,--wrap= the mangled name of
    // Memory::Erase: while watching, every erasure is recorded with the
    // bytes the block held just before, so a test can tell that a secret
    // was wiped where it lay.
    class EraseWatch
    {
    public:
        struct Erasure
        {
            const void* Block;
            size_t Size;
            std::string BytesBefore;
        };

        static void Start ();
        static void Stop ();
        static size_t Count ();
        // Whether an erasure recorded at index first or later (up to but not
        // including last) wiped the block at data while it began with secret.
        static bool Erased (const void* data, const std::string& secret, size_t first, size_t last = SIZE_MAX);
        // Whether a block that held exactly secret was erased, wherever it lay.
        static bool ErasedAnywhere (const std::string& secret, size_t first);

    private:
        EraseWatch () = delete;
    };
}

#endif
