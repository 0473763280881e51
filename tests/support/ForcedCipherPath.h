#ifndef VARNHOLDE_TESTS_SUPPORT_FORCEDCIPHERPATH_H
#define VARNHOLDE_TESTS_SUPPORT_FORCEDCIPHERPATH_H

#include <string>
#include <vector>

#include "crypto/CipherPath.h"

namespace Varnholde
{
    // Puts a cipher path in use for the object's life and the one before
    // back afterwards, also when a check fails.
    class ForcedCipherPath
    {
    public:
        explicit ForcedCipherPath (cipher_path path) : Previous (cipher_path_in_use().path), Forced (cipher_path_force (path)) { }
        ForcedCipherPath (const ForcedCipherPath&) = delete;
        ForcedCipherPath& operator= (const ForcedCipherPath&) = delete;
        ~ForcedCipherPath () { cipher_path_force (Previous); }

        // False for a path this processor cannot run: nothing changed.
        bool IsForced () const { return Forced; }

    private:
        const cipher_path Previous;
        const bool Forced;
    };

    inline std::vector<cipher_path> EveryCipherPath ()
    {
        return { cipher_path::portable, cipher_path::avx2, cipher_path::avx512 };
    }

    // A path's name in test and benchmark names: portable, avx2, avx512.
    inline std::string CipherPathShortName (cipher_path path)
    {
        switch (path)
        {
        case cipher_path::avx2:
            return "avx2";
        case cipher_path::avx512:
            return "avx512";
        default:
            return "portable";
        }
    }
}

#endif
