/*
 * Checks EncryptionAlgorithm: GetAvailableAlgorithms gives new GOST and GRASSHOPPER objects on
 * each call, in that order, with their names, sizes and single cipher; XTS is the supported mode
 * while a mode of another class is refused; an oversized key, a foreign mode and work without a
 * mode are refused with the data left as it was; and a new algorithm key reaches a mode that is
 * already set. The algorithms with key and XTS key come from KeyAlgorithm.
 */
#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/volume/KeyedAlgorithm.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/EncryptionModeXTS.h"

namespace Varnholde
{
    namespace
    {
        // A mode of another class, which no algorithm supports.
        class OtherMode : public EncryptionModeXTS
        {
        public:
            // Returns an OtherMode, so a copy made through CreateNew keeps the other class. The
            // tests expect it refused although it derives from EncryptionModeXTS, so support goes
            // by the exact class.
            SharedPtr<EncryptionMode> CreateNew () const override { return SharedPtr<EncryptionMode> (new OtherMode()); }
        };
    }

    TEST (EncryptionAlgorithmTest, AvailableAlgorithmsAreFreshObjectsInOrder)
    {
        EncryptionAlgorithmList first = EncryptionAlgorithm::GetAvailableAlgorithms();
        EncryptionAlgorithmList second = EncryptionAlgorithm::GetAvailableAlgorithms();
        ASSERT_EQ (2u, first.size());
        // Two calls give two sets of objects, not shared instances.
        EXPECT_NE (first.front().get(), second.front().get());

        struct { const std::type_info& Type; const wchar_t* Name; size_t BlockSize; } expected[] = {
            { typeid (GOST), L"GOST 28147-89", 8 },
            { typeid (GRASSHOPPER), L"Gost Grasshopper", 16 },
        };

        size_t i = 0;
        for (const SharedPtr<EncryptionAlgorithm>& algorithm : first)
        {
            EXPECT_EQ (expected[i].Type, typeid (*algorithm));
            EXPECT_EQ (expected[i].Name, algorithm->GetName());
            EXPECT_EQ (32u, algorithm->GetKeySize());
            EXPECT_EQ (expected[i].BlockSize, algorithm->GetMinBlockSize());
            EXPECT_EQ (expected[i].BlockSize, algorithm->GetMaxBlockSize());
            EXPECT_FALSE (algorithm->IsDeprecated());
            EXPECT_EQ (1u, algorithm->GetCiphers().size());
            EXPECT_EQ (expected[i].Type, typeid (*algorithm->CreateNew()));
            EXPECT_TRUE (algorithm->IsModeSupported (SharedPtr<EncryptionMode> (new EncryptionModeXTS())));
            EXPECT_FALSE (algorithm->IsModeSupported (OtherMode()));
            ++i;
        }

        EXPECT_EQ (32u, EncryptionAlgorithm::GetLargestKeySize (first));
        // An empty list gives a largest key size of 0.
        EXPECT_EQ (0u, EncryptionAlgorithm::GetLargestKeySize (EncryptionAlgorithmList()));
    }

    TEST (EncryptionAlgorithmTest, Refusals)
    {
        GRASSHOPPER algorithm;
        const Bytes longKey (64, 1);
        // 64 bytes, twice the 32-byte key size.
        EXPECT_THROW_AT (algorithm.SetKey (ConstBufferPtr (longKey.data(), longKey.size())), ParameterIncorrect, "Varnholde::EncryptionAlgorithm::SetKey");
        // No mode has been set yet.
        EXPECT_THROW_AT (algorithm.GetMode(), NotInitialized, "Varnholde::EncryptionAlgorithm::GetMode");
        EXPECT_THROW_AT (algorithm.SetMode (SharedPtr<EncryptionMode> (new OtherMode())), ParameterIncorrect, "Varnholde::EncryptionAlgorithm::SetMode");

        // Without a mode, nothing is encrypted (and nothing passes as encrypted).
        Bytes data (512, 5);
        EXPECT_THROW (algorithm.Encrypt (data.data(), data.size()), NotInitialized);
        EXPECT_THROW (algorithm.Decrypt (BufferPtr (data.data(), data.size())), NotInitialized);
        EXPECT_THROW (algorithm.EncryptSectors (data.data(), 0, 1, 512), NotInitialized);
        EXPECT_THROW (algorithm.DecryptSectors (data.data(), 0, 1, 512), NotInitialized);
        // Each refused call left all 512 bytes unchanged.
        EXPECT_EQ (Bytes (512, 5), data);
    }

    // The mode works with the algorithm's own cipher objects: a new
    // algorithm key reaches it without a new SetMode.
    TEST (EncryptionAlgorithmTest, RekeyingTheAlgorithmRekeysItsMode)
    {
        const Bytes firstKey (32, 1), secondKey (32, 2), xtsKey (32, 3);
        SharedPtr<EncryptionAlgorithm> algorithm = KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new GOST()), firstKey, xtsKey);
        algorithm->SetKey (ConstBufferPtr (secondKey.data(), secondKey.size()));

        Bytes rekeyed (512, 0), fresh (512, 0);
        // The BufferPtr form of Encrypt; the fresh algorithm below uses the pointer-and-size form,
        // and both must give the same bytes.
        algorithm->Encrypt (BufferPtr (rekeyed.data(), rekeyed.size()));
        KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new GOST()), secondKey, xtsKey)->Encrypt (fresh.data(), fresh.size());
        EXPECT_EQ (ToHex (fresh), ToHex (rekeyed));
    }
}
