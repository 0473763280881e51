/*
 * Derives header keys with PBKDF2 over one of three HMAC primitives. Each concrete class's
 * four-argument DeriveKey validates its inputs and then hands them to its primitive through
 * RunPbkdf2. The three-argument form supplies the class's own iteration count.
 * GetAvailableAlgorithms builds fresh instances in trial order, and GetAlgorithm picks one whose
 * hash has the same class as the given hash.
 */
#include "volume/Pkcs5Kdf.h"

#include <limits>
#include <typeinfo>

#include "crypto/pbkdf2/Pbkdf2.h"
#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    namespace
    {
        // The three primitives share one signature.
        typedef decltype (&pbkdf2_stribog) Pbkdf2Function;

        // The lengths fit the primitives' 32 bits once ValidateParameters has passed them.
        void RunPbkdf2 (Pbkdf2Function pbkdf2, const BufferPtr& key, const VolumePassword& password, const ConstBufferPtr& salt, int iterationCount)
        {
            pbkdf2 (password.GetData(), static_cast<int32> (password.Size()), salt.GetData(), static_cast<int32> (salt.Size()),
                iterationCount, key.GetData(), static_cast<int32> (key.Size()));
        }
    }

    void Pkcs5Kdf::DeriveKey (const BufferPtr& key, const VolumePassword& password, const ConstBufferPtr& salt) const
    {
        // Dispatches virtually to the subclass's four-argument overload, so validation still runs.
        DeriveKey (key, password, salt, GetIterationCount());
    }

    Pkcs5KdfList Pkcs5Kdf::GetAvailableAlgorithms ()
    {
        Pkcs5KdfList algorithms;
        algorithms.push_back (SharedPtr<Pkcs5Kdf> (new Pkcs5HmacStribog()));
        algorithms.push_back (SharedPtr<Pkcs5Kdf> (new Pkcs5HmacGostHash()));
        algorithms.push_back (SharedPtr<Pkcs5Kdf> (new Pkcs5HmacWhirlpool()));
        return algorithms;
    }

    SharedPtr<Pkcs5Kdf> Pkcs5Kdf::GetAlgorithm (const Hash& hash)
    {
        for (const SharedPtr<Pkcs5Kdf>& algorithm : GetAvailableAlgorithms())
        {
            // Holding the SharedPtr in a local keeps the hash alive while the reference to it is
            // compared.
            const SharedPtr<Hash> algorithmHash = algorithm->GetHash();
            const Hash& candidate = *algorithmHash;
            // This is an exact class match, not a derived-class test.
            if (typeid (candidate) == typeid (hash))
                return algorithm;
        }

        // Reached only when no listed algorithm's hash has the given hash's class.
        throw ParameterIncorrect (SRC_POS);
    }

    void Pkcs5Kdf::ValidateParameters (const BufferPtr& key, const VolumePassword& password, const ConstBufferPtr& salt, int iterationCount) const
    {
        // The primitives take 32-bit lengths; a larger one would be cut short
        // silently.
        const size_t largestLength = static_cast<size_t> (std::numeric_limits<int32>::max());

        // For example, a 64-byte key, a 64-byte salt and 1000 iterations pass. An iteration count
        // of 0 or an empty salt throws before any primitive runs.
        if (key.Size() < 1 || password.IsEmpty() || salt.Size() < 1 || iterationCount < 1
            || key.Size() > largestLength || salt.Size() > largestLength)
            throw ParameterIncorrect (SRC_POS);
    }

    void Pkcs5HmacStribog::DeriveKey (const BufferPtr& key, const VolumePassword& password, const ConstBufferPtr& salt, int iterationCount) const
    {
        // Validation comes first, so the primitive never sees a zero length or a non-positive
        // count.
        ValidateParameters (key, password, salt, iterationCount);
        RunPbkdf2 (pbkdf2_stribog, key, password, salt, iterationCount);
    }

    void Pkcs5HmacGostHash::DeriveKey (const BufferPtr& key, const VolumePassword& password, const ConstBufferPtr& salt, int iterationCount) const
    {
        ValidateParameters (key, password, salt, iterationCount);
        RunPbkdf2 (pbkdf2_gosthash, key, password, salt, iterationCount);
    }

    void Pkcs5HmacWhirlpool::DeriveKey (const BufferPtr& key, const VolumePassword& password, const ConstBufferPtr& salt, int iterationCount) const
    {
        ValidateParameters (key, password, salt, iterationCount);
        RunPbkdf2 (pbkdf2_whirlpool, key, password, salt, iterationCount);
    }
}
