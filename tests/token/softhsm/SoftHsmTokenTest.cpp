/*
 * Tests SecurityToken against a SoftHSM2 token store: listing tokens and their labels, when the
 * PIN is asked for, the create/list/read/delete cycle of a keyfile, refusal of a duplicate name,
 * which data objects count as keyfiles, a large keyfile, and two tokens holding keyfiles of one
 * name. PINs come from TokenDialogue, whose Pins queue or Answer function a test fills and whose
 * prompts, warnings and PIN requests it inspects afterwards. ObjectWriter reaches the token
 * without the keyfile code's filters; the tests use it only while SecurityToken's library is not
 * loaded, either before Load or after CloseLibrary.
 */
#include <map>
#include <memory>

#include <gmock/gmock.h>

#include "platform/PlatformExceptions.h"
#include "platform/ProcessStartup.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/SoftHsmFixture.h"
#include "tests/token/EraseWatch.h"
#include "tests/token/TokenDialogue.h"
#include "tests/token/TokenExpectations.h"
#include "tests/token/softhsm/ObjectWriter.h"
#include "token/SecurityToken.h"

namespace Varnholde
{
    using ::testing::ElementsAre;
    using ::testing::IsEmpty;

    // Every test gets a token store of its own, with the token "Alpha"
    // (PIN 1234) initialised; the module is unloaded before the store goes.
    class SoftHsmTokenTest : public ::testing::Test
    {
    protected:
        // InitializeProcess comes first; TokenDialogue is reset so no PINs, answers or counts leak
        // in from an earlier test. Alpha is initialised before any test calls Load.
        void SetUp () override
        {
            InitializeProcess();
            TokenDialogue::Reset();
            SoftHsm.reset (new SoftHsmFixture);
            Alpha = SoftHsm->InitializeToken ("Alpha", "1234");
            EraseWatch::Start();
        }

        // Reverse order of SetUp. TokenDialogue is reset again so a leftover Pins list or Answer
        // cannot reach the next test.
        void TearDown () override
        {
            SecurityToken::CloseLibrary();
            EraseWatch::Stop();
            TokenDialogue::Reset();
            SoftHsm.reset();
        }

        // Tests that add tokens do so before calling this, so the loaded module sees them.
        void Load ()
        {
            SecurityToken::InitLibrary (SoftHsmFixture::ModulePath, TokenDialogue::NewPinCallback(), TokenDialogue::NewWarningCallback());
        }

        // The same seed always gives the same bytes, so a failing content comparison can be
        // repeated.
        static std::vector<byte> RandomBytes (uint64_t seed, size_t size)
        {
            SeededRandom random (seed);
            return random.Bytes (size);
        }

        std::unique_ptr<SoftHsmFixture> SoftHsm;
        CK_SLOT_ID Alpha = 0;
    };

    TEST_F (SoftHsmTokenTest, ListsTokensWithTrimmedLabels)
    {
        const CK_SLOT_ID spaced = SoftHsm->InitializeToken ("with inner blanks", "1111");
        // Exactly 32 characters, the full width of a PKCS#11 token label, so no blank padding
        // follows it and the whole text must survive trimming.
        const CK_SLOT_ID full = SoftHsm->InitializeToken ("label of thirty-two characters!!", "2222");
        // Eight UTF-8 bytes: Label is expected as four wide characters and NarrowLabel as the same
        // bytes.
        const CK_SLOT_ID cyrillic = SoftHsm->InitializeToken ("\xd0\x9a\xd0\xbb\xd1\x8e\xd1\x87", "3333");
        Load();

        // Keyed by slot id, so the checks do not depend on the order ListTokens returns.
        std::map<CK_SLOT_ID, SecurityTokenInfo> tokens;
        for (const SecurityTokenInfo& token : SecurityToken::ListTokens())
            tokens[token.SlotId] = token;

        // The four initialised tokens and the free one that SoftHSM2 keeps.
        ASSERT_EQ (5u, tokens.size());
        EXPECT_EQ (L"Alpha", tokens[Alpha].Label);
        EXPECT_EQ ("Alpha", tokens[Alpha].NarrowLabel);
        EXPECT_EQ (L"with inner blanks", tokens[spaced].Label);
        EXPECT_EQ (L"label of thirty-two characters!!", tokens[full].Label);
        EXPECT_EQ (L"\u041a\u043b\u044e\u0447", tokens[cyrillic].Label);
        EXPECT_EQ ("\xd0\x9a\xd0\xbb\xd1\x8e\xd1\x87", tokens[cyrillic].NarrowLabel);

        // Every initialised token must also require login; the single uninitialised one must have
        // an empty Label.
        size_t uninitialised = 0;
        for (const auto& token : tokens)
        {
            if (token.second.Flags & CKF_TOKEN_INITIALIZED)
            {
                EXPECT_TRUE (token.second.Flags & CKF_LOGIN_REQUIRED);
            }
            else
            {
                ++uninitialised;
                EXPECT_EQ (L"", token.second.Label);
            }
        }
        EXPECT_EQ (1u, uninitialised);

        // GetSlotsWithToken reports the same five slots, the free one included.
        EXPECT_EQ (SecurityToken::GetSlotsWithToken().size(), tokens.size());
    }

    TEST_F (SoftHsmTokenTest, WrongPinThenRightPin)
    {
        Load();
        // The first PIN is wrong and the second right: two prompts for Alpha, one warning carrying
        // CKR_PIN_INCORRECT.
        TokenDialogue::Pins = { "4321", "1234" };

        SecurityToken::EnsureUserLoggedIn (Alpha);

        EXPECT_THAT (TokenDialogue::Prompts(), ElementsAre ("Alpha", "Alpha"));
        ASSERT_EQ (1u, TokenDialogue::Warnings.size());
        EXPECT_EQ (CKR_PIN_INCORRECT, TokenDialogue::Warnings[0].ErrorCode);
        EXPECT_EQ (typeid (Pkcs11Exception).name(), TokenDialogue::Warnings[0].Type);
        EXPECT_TRUE (TokenDialogue::EveryPinErased());

        // No second prompt while the session stays logged in, whatever runs on the token.
        SecurityToken::EnsureUserLoggedIn (Alpha);
        SecurityToken::ListKeyfiles (Alpha);
        SecurityToken::CreateKeyfile (Alpha, std::vector<byte> (16, 7), "key");
        SecurityToken::ListKeyfiles();
        // Still the two requests of the first login: none of the four calls above prompted.
        EXPECT_EQ (2u, TokenDialogue::PinRequests.size());

        // Closing the session logs out: the PIN is asked for again.
        SecurityToken::CloseAllSessions();
        TokenDialogue::Pins = { "1234" };
        SecurityToken::EnsureUserLoggedIn (Alpha);
        // The third request comes only after CloseAllSessions.
        EXPECT_EQ (3u, TokenDialogue::PinRequests.size());
    }

    TEST_F (SoftHsmTokenTest, KeyfileLifeCycle)
    {
        Load();
        TokenDialogue::Pins = { "1234" };

        // A recognised token without keyfiles lists nothing, beside the free
        // token that SoftHSM2 does not recognise.
        EXPECT_THAT (SecurityToken::ListKeyfiles(), IsEmpty());

        // 1000 bytes from a fixed seed.
        const std::vector<byte> content = RandomBytes (0x7e57a1, 1000);
        SecurityToken::CreateKeyfile (Alpha, content, "backup key");

        std::vector<SecurityTokenKeyfile> keyfiles = SecurityToken::ListKeyfiles();
        ASSERT_EQ (1u, keyfiles.size());
        const std::wstring path = L"token://slot/" + std::to_wstring (Alpha) + L"/file/backup key";
        EXPECT_EQ (path, keyfiles[0].GetPath());
        EXPECT_EQ ("backup key", keyfiles[0].NarrowId);
        EXPECT_EQ (L"Alpha", keyfiles[0].Token.Label);

        // Building a keyfile from its path finds the same object handle as the listing.
        SecurityTokenKeyfile keyfile (path);
        EXPECT_EQ (keyfiles[0].Handle, keyfile.Handle);
        EXPECT_EQ (path, keyfile.GetPath());

        std::vector<byte> read;
        SecurityToken::ReadKeyfileData (keyfile, read);
        EXPECT_EQ (content, read);

        SecurityToken::DeleteKeyfile (keyfile);
        EXPECT_THAT (SecurityToken::ListKeyfiles (Alpha), IsEmpty());
        // After deletion the same path no longer resolves; an empty name after /file/ is refused
        // as an invalid path rather than as a missing keyfile.
        EXPECT_TOKEN_EXCEPTION (SecurityTokenKeyfile gone (path), SecurityTokenKeyfileNotFound);
        EXPECT_TOKEN_EXCEPTION (SecurityTokenKeyfile empty (L"token://slot/" + std::to_wstring (Alpha) + L"/file/"),
            InvalidSecurityTokenKeyfilePath);

        // The whole cycle ran on the one login at its start.
        EXPECT_EQ (1u, TokenDialogue::PinRequests.size());
    }

    TEST_F (SoftHsmTokenTest, DuplicateNameIsRefusedBeforeAnythingIsWritten)
    {
        Load();
        TokenDialogue::Pins = { "1234" };
        SecurityToken::CreateKeyfile (Alpha, std::vector<byte> (32, 1), "duplicate");

        // The refusal comes before any write: the first keyfile's 32 bytes of value 1 read back
        // below, not the refused bytes of value 2.
        EXPECT_TOKEN_EXCEPTION (SecurityToken::CreateKeyfile (Alpha, std::vector<byte> (32, 2), "duplicate"), SecurityTokenKeyfileAlreadyExists);

        std::vector<byte> read;
        SecurityToken::ReadKeyfileData (SecurityTokenKeyfile (L"token://slot/" + std::to_wstring (Alpha) + L"/file/duplicate"), read);
        EXPECT_EQ (std::vector<byte> (32, 1), read);

        // Counted by another program, without the keyfile code's filters.
        SecurityToken::CloseLibrary();
        // Exactly one data object on Alpha, so the refused create left nothing partial behind.
        ObjectWriter writer (SoftHsmFixture::ModulePath, Alpha, "1234");
        EXPECT_EQ (1u, writer.FindDataObjects().size());
    }

    TEST_F (SoftHsmTokenTest, OnlyPrivateLabelledDataObjectsAreKeyfiles)
    {
        {
            ObjectWriter writer (SoftHsmFixture::ModulePath, Alpha, "1234");
            const std::string publicLabel = "public", emptyLabel = "", listedLabel = "listed";
            const bool no = false, yes = true;
            // Four objects: public with a label, private without a label, private with an empty
            // label, and private with a label; only the last must list as a keyfile.
            writer.CreateDataObject (&publicLabel, &no, { 1 });
            writer.CreateDataObject (nullptr, &yes, { 2 });
            writer.CreateDataObject (&emptyLabel, &yes, { 3 });
            writer.CreateDataObject (&listedLabel, &yes, { 4 });
            ASSERT_EQ (4u, writer.FindDataObjects().size());
        }

        Load();
        TokenDialogue::Pins = { "1234" };

        std::vector<SecurityTokenKeyfile> keyfiles = SecurityToken::ListKeyfiles();
        ASSERT_EQ (1u, keyfiles.size());
        EXPECT_EQ (L"listed", keyfiles[0].Id);

        // The public object's name is free for a keyfile.
        SecurityToken::CreateKeyfile (Alpha, { 5 }, "public");
        EXPECT_EQ (2u, SecurityToken::ListKeyfiles (Alpha).size());
    }

    TEST_F (SoftHsmTokenTest, KeyfileAboveOneMebibyteReadsWhole)
    {
        Load();
        TokenDialogue::Pins = { "1234" };

        // 1,052,673 bytes, which is 4097 bytes past one mebibyte.
        const std::vector<byte> content = RandomBytes (0x1b1b, 1024 * 1024 + 4097);
        SecurityToken::CreateKeyfile (Alpha, content, "large");

        std::vector<byte> read;
        SecurityToken::ReadKeyfileData (SecurityTokenKeyfile (L"token://slot/" + std::to_wstring (Alpha) + L"/file/large"), read);
        // Compared with == so that a failure prints the two sizes instead of a megabyte of bytes.
        EXPECT_TRUE (read == content) << "read " << read.size() << " bytes of " << content.size();
    }

    TEST_F (SoftHsmTokenTest, TwoTokensOneName)
    {
        const CK_SLOT_ID beta = SoftHsm->InitializeToken ("Beta", "5678");
        Load();
        // Answer receives the token label in pin and replaces it with that token's PIN.
        TokenDialogue::Answer = [] (std::string& pin) { pin = pin == "Alpha" ? "1234" : "5678"; };

        SecurityToken::CreateKeyfile (Alpha, { 1, 2, 3 }, "shared");
        SecurityToken::CreateKeyfile (beta, { 4, 5, 6 }, "shared");

        // No slot given: every token is searched for the name.
        std::vector<SecurityTokenKeyfile> both = SecurityToken::ListKeyfiles (std::nullopt, L"shared");
        ASSERT_EQ (2u, both.size());
        EXPECT_NE (both[0].SlotId, both[1].SlotId);

        std::vector<SecurityTokenKeyfile> onBeta = SecurityToken::ListKeyfiles (beta, L"shared");
        ASSERT_EQ (1u, onBeta.size());
        std::vector<byte> read;
        SecurityToken::ReadKeyfileData (onBeta[0], read);
        EXPECT_EQ (std::vector<byte> ({ 4, 5, 6 }), read);

        // The user declines Alpha's PIN: Beta's keyfile is still listed.
        SecurityToken::CloseAllSessions();
        TokenDialogue::Answer = [] (std::string& pin)
        {
            // UserAbort for Alpha makes the listing skip that token instead of failing, leaving
            // only Beta's keyfile.
            if (pin == "Alpha")
                throw UserAbort (SRC_POS);
            pin = "5678";
        };
        std::vector<SecurityTokenKeyfile> withoutAlpha = SecurityToken::ListKeyfiles();
        ASSERT_EQ (1u, withoutAlpha.size());
        EXPECT_EQ (beta, withoutAlpha[0].SlotId);
    }
}
