/*
 * Checks, against a SoftHSM2 token, that a keyfile stored on a security token changes a volume
 * password exactly as a plain file with the same bytes does. This holds past the processed-length
 * limit and when token and file keyfiles are mixed. It also checks that empty and absent token
 * keyfiles raise the expected errors. Each test gets a fresh token and a freshly loaded module
 * with a fixed PIN, and the library is closed in TearDown.
 */
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "platform/ProcessStartup.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/SoftHsmFixture.h"
#include "tests/support/TemporaryDirectory.h"
#include "token/SecurityToken.h"
#include "volume/Keyfile.h"

namespace Varnholde
{
    namespace
    {
        class FixedPin : public GetPinFunctor
        {
        public:
            // Overwrites whatever the pin string held before, which from SecurityToken is the
            // token label, with the PIN that SetUp gave the token.
            void operator() (std::string& pin) override { pin = "1234"; }
        };

        class IgnoredWarning : public SendExceptionFunctor
        {
        public:
            // Discards every warning the token layer sends, including wrong-PIN warnings.
            void operator() (const Exception&) override { }
        };

        void WriteFile (const std::string& path, const std::vector<byte>& content)
        {
            std::ofstream file (path, std::ios::binary);
            file.write (reinterpret_cast<const char*> (content.data()), static_cast<std::streamsize> (content.size()));
        }

        // Builds the keyfile list in the given order and applies it to the fixed password
        // "password". The result is returned as hex so that mismatches print readably.
        std::string Applied (const std::vector<std::wstring>& paths)
        {
            SharedPtr<KeyfileList> keyfiles (new KeyfileList);
            for (const std::wstring& path : paths)
                keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (path)));

            SharedPtr<VolumePassword> password (new VolumePassword (std::wstring (L"password")));
            SharedPtr<VolumePassword> result = Keyfile::ApplyListToPassword (keyfiles, password);
            return ToHex (result->GetData(), result->Size());
        }
    }

    // A SoftHSM2 token "Keys" (PIN 1234) of the test's own; the module is
    // unloaded before the token store goes.
    class TokenKeyfileApplicationTest : public ::testing::Test
    {
    protected:
        void SetUp () override
        {
            InitializeProcess();
            SoftHsm.reset (new SoftHsmFixture);
            Slot = SoftHsm->InitializeToken ("Keys", "1234");
            SecurityToken::InitLibrary (SoftHsmFixture::ModulePath, std::unique_ptr<GetPinFunctor> (new FixedPin),
                std::unique_ptr<SendExceptionFunctor> (new IgnoredWarning));
        }

        void TearDown () override
        {
            SecurityToken::CloseLibrary();
            SoftHsm.reset();
        }

        std::wstring TokenPath (const std::string& name) const
        {
            return L"token://slot/" + std::to_wstring (Slot) + L"/file/" + std::wstring (name.begin(), name.end());
        }

        std::unique_ptr<SoftHsmFixture> SoftHsm;
        CK_SLOT_ID Slot = 0;
        TemporaryDirectory Directory;
    };

    TEST_F (TokenKeyfileApplicationTest, ATokenKeyfileCountsLikeAFileWithItsBytes)
    {
        // A fixed seed makes the bytes reproducible, and the trace prints the seed description
        // when a check fails.
        SeededRandom random (0x70c3);
        SCOPED_TRACE (random.Description());

        const std::vector<byte> small = random.Bytes (300);
        // This is 1000 bytes more than Keyfile::MaxProcessedLength, so the truncation of both the
        // file and the token keyfile is exercised.
        const std::vector<byte> large = random.Bytes (Keyfile::MaxProcessedLength + 1000);
        SecurityToken::CreateKeyfile (Slot, small, "small");
        SecurityToken::CreateKeyfile (Slot, large, "large");
        // The same bytes are written to plain files to serve as the reference results.
        WriteFile (Directory / "small", small);
        WriteFile (Directory / "large", large);

        const std::wstring smallFile = FilesystemPath (Directory / "small"), largeFile = FilesystemPath (Directory / "large");

        EXPECT_EQ (Applied ({ smallFile }), Applied ({ TokenPath ("small") }));
        // Only the first mebibyte of a token keyfile counts too.
        EXPECT_EQ (Applied ({ largeFile }), Applied ({ TokenPath ("large") }));
        // Files and token keyfiles mix in any order.
        EXPECT_EQ (Applied ({ smallFile, largeFile }), Applied ({ TokenPath ("large"), smallFile }));
    }

    TEST_F (TokenKeyfileApplicationTest, AnEmptyTokenKeyfileIsRefused)
    {
        SecurityToken::CreateKeyfile (Slot, std::vector<byte>(), "empty");

        // A try/catch is used in place of EXPECT_THROW so the exception's source and subject can
        // be inspected. Any other exception type escapes and fails the test.
        try
        {
            Applied ({ TokenPath ("empty") });
            ADD_FAILURE() << "nothing thrown";
        }
        catch (const InsufficientData& e)
        {
            EXPECT_PRED_FORMAT2 (IsSourcePositionOf, e.what(), "Varnholde::Keyfile::Apply");
            EXPECT_EQ (TokenPath ("empty"), e.GetSubject());
        }
    }

    TEST_F (TokenKeyfileApplicationTest, AMissingTokenKeyfileIsTheTokenLayersError)
    {
        // The token layer's not-found error must reach the caller as it is, not be turned into a
        // keyfile error.
        EXPECT_THROW (Applied ({ TokenPath ("absent") }), SecurityTokenKeyfileNotFound);
    }
}
