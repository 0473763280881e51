#include <gmock/gmock.h>

#include "platform/PlatformExceptions.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/token/TestModuleFixture.h"
#include "tests/token/TokenExpectations.h"

namespace Varnholde
{
    using ::testing::ElementsAre;
    using ::testing::IsEmpty;

    namespace
    {
        // Maps the keyfiles to their paths so a listing can be compared in order as plain strings.
        std::vector<std::wstring> Paths (const std::vector<SecurityTokenKeyfile>& keyfiles)
        {
            std::vector<std::wstring> paths;
            for (const SecurityTokenKeyfile& keyfile : keyfiles)
                paths.push_back (keyfile.GetPath());
            return paths;
        }

        // Takes the text's bytes without a terminating NUL, so Data("x") is one byte.
        std::vector<byte> Data (const std::string& text)
        {
            return std::vector<byte> (text.begin(), text.end());
        }
    }

    // Tokens in slots 2 ("Alpha", PIN 1234) and 5 ("Beta", PIN 5678) with
    // keyfiles and a few data objects that are no keyfiles.
    class TokenKeyfileTest : public TestModuleTest
    {
    protected:
        void SetUp () override
        {
            TestModuleTest::SetUp();
            // A failed load of the module in the base SetUp leaves Module null, so nothing more
            // can be set up.
            if (HasFatalFailure())
                return;

            Module->AddToken (2, "Alpha");
            Module->AddToken (5, "Beta").Pin = "5678";

            BackupKey = Module->AddObject (2, TestModuleState::Keyfile ("backup key", "backup key value"));
            // This object and the next three are not keyfiles: one is not private, one has a
            // private flag byte other than CK_TRUE, one has an empty label and one has a label
            // starting with NUL. None appears in the listings below.
            Module->AddObject (2, TestModuleState::Keyfile ("public", "x").SetBool (CKA_PRIVATE, false));
            Module->AddObject (2, TestModuleState::Keyfile ("odd flag", "x").Set (CKA_PRIVATE, "\x02", 1));
            Module->AddObject (2, TestModuleState::Keyfile ("", "unlabelled"));
            Module->AddObject (2, TestModuleState::Keyfile (std::string ("\0hidden", 7), "x"));
            Nested = Module->AddObject (2, TestModuleState::Keyfile ("a/file/b", "nested"));
            // The label's bytes after the NUL are ignored, so the id of this keyfile is "cut".
            CutLabel = Module->AddObject (2, TestModuleState::Keyfile (std::string ("cut\0off", 7), "cut"));
            SharedOnAlpha = Module->AddObject (2, TestModuleState::Keyfile ("shared", "on alpha"));
            // A second "shared" on Alpha appears in a full listing, but a lookup by id finds
            // SharedOnAlpha, the first.
            Module->AddObject (2, TestModuleState::Keyfile ("shared", "second on alpha"));
            SharedOnBeta = Module->AddObject (5, TestModuleState::Keyfile ("shared", "on beta"));

            Load();
            // The prompt string arrives holding the token label and is overwritten with that
            // token's PIN.
            TokenDialogue::Answer = [] (std::string& pin) { pin = pin == "Alpha" ? "1234" : "5678"; };
        }

        CK_OBJECT_HANDLE BackupKey = 0;
        CK_OBJECT_HANDLE Nested = 0;
        CK_OBJECT_HANDLE CutLabel = 0;
        CK_OBJECT_HANDLE SharedOnAlpha = 0;
        CK_OBJECT_HANDLE SharedOnBeta = 0;
    };

    TEST_F (TokenKeyfileTest, TokenKeyfilePaths)
    {
        EXPECT_TRUE (SecurityToken::IsTokenKeyfilePath (L"token://slot/2/file/x"));
        EXPECT_TRUE (SecurityToken::IsTokenKeyfilePath (L"token://"));
        EXPECT_FALSE (SecurityToken::IsTokenKeyfilePath (L"Token://slot/2/file/x"));
        EXPECT_FALSE (SecurityToken::IsTokenKeyfilePath (L"/home/user/token://slot/2/file/x"));
        EXPECT_FALSE (SecurityToken::IsTokenKeyfilePath (L"token:/"));
        EXPECT_FALSE (SecurityToken::IsTokenKeyfilePath (L""));

        struct { const wchar_t* Path; CK_OBJECT_HANDLE Handle; const wchar_t* Id; } found[] = {
            { L"token://slot/2/file/backup key", BackupKey, L"backup key" },
            { L"token://slot/2/file/a/file/b", Nested, L"a/file/b" },
            { L"token://slot/2/file/cut", CutLabel, L"cut" },
            // Read as the C library reads a number, the text after it unexamined.
            { L"token://slot/ 2/file/backup key", BackupKey, L"backup key" },
            { L"token://slot/2junk/file/backup key", BackupKey, L"backup key" },
        };

        for (const auto& c : found)
        {
            SecurityTokenKeyfile keyfile (c.Path);
            // "cut" resolves to the object whose label is "cut\0off", because labels are compared
            // only up to their NUL.
            EXPECT_EQ (c.Handle, keyfile.Handle) << c.Path;
            EXPECT_EQ (c.Id, keyfile.Id) << c.Path;
            EXPECT_EQ (2u, keyfile.SlotId);
            EXPECT_EQ (L"Alpha", keyfile.Token.Label);
        }
        // GetPath rebuilds the path, keeping the slashes inside the id.
        EXPECT_EQ (L"token://slot/2/file/a/file/b", SecurityTokenKeyfile (L"token://slot/2/file/a/file/b").GetPath());

        Module->Calls.clear();
        // Each path lacks a usable slot number, the "/file/" part or an id, or has a number that
        // is too large or negative.
        const wchar_t* invalid[] = {
            L"token://slot/x/file/backup key",
            L"token://slot//file/backup key",
            L"token://slot/2",
            L"token://slot/",
            L"token://slot/2/file/",                                // would name every keyfile of the slot
            L"token://slot/99999999999999999999999/file/backup key",
            // A negative number names no slot, however the conversion wraps it round.
            L"token://slot/-18446744073709551614/file/backup key",
            L"token://slot/ -18446744073709551614/file/backup key",
            L"token://slot/-2/file/backup key",
            L"Token://slot/2/file/backup key",
            L"token://slot2/file/backup key",
        };
        for (const wchar_t* path : invalid)
        {
            SCOPED_TRACE (testing::PrintToString (std::wstring (path)));
            EXPECT_TOKEN_EXCEPTION (SecurityTokenKeyfile keyfile (path), InvalidSecurityTokenKeyfilePath);
        }
        // All of these are refused while parsing, before any module call.
        EXPECT_THAT (Module->Calls, IsEmpty());

        // An unknown id, a non-keyfile object, a slot with no token and an id that exists only on
        // another token each give SecurityTokenKeyfileNotFound.
        EXPECT_TOKEN_EXCEPTION (SecurityTokenKeyfile keyfile (L"token://slot/2/file/missing"), SecurityTokenKeyfileNotFound);
        EXPECT_TOKEN_EXCEPTION (SecurityTokenKeyfile keyfile (L"token://slot/2/file/public"), SecurityTokenKeyfileNotFound);
        EXPECT_TOKEN_EXCEPTION (SecurityTokenKeyfile keyfile (L"token://slot/3/file/backup key"), SecurityTokenKeyfileNotFound);
        EXPECT_TOKEN_EXCEPTION (SecurityTokenKeyfile keyfile (L"token://slot/5/file/backup key"), SecurityTokenKeyfileNotFound);
    }

    TEST_F (TokenKeyfileTest, ListingFiltersAndOrder)
    {
        std::vector<SecurityTokenKeyfile> all = SecurityToken::ListKeyfiles();
        // Slots come in order, and within a slot objects come in the module's order. Duplicate ids
        // are all kept when no id is given.
        EXPECT_THAT (Paths (all), ElementsAre (L"token://slot/2/file/backup key", L"token://slot/2/file/a/file/b",
            L"token://slot/2/file/cut", L"token://slot/2/file/shared", L"token://slot/2/file/shared", L"token://slot/5/file/shared"));
        ASSERT_EQ (6u, all.size());
        EXPECT_EQ (CutLabel, all[2].Handle);
        EXPECT_EQ ("cut", all[2].NarrowId);
        EXPECT_EQ (5u, all[5].SlotId);
        EXPECT_EQ (L"Beta", all[5].Token.Label);
        EXPECT_EQ (SharedOnBeta, all[5].Handle);

        // With an id, the first match of each slot.
        std::vector<SecurityTokenKeyfile> shared = SecurityToken::ListKeyfiles (std::nullopt, L"shared");
        ASSERT_EQ (2u, shared.size());
        EXPECT_EQ (SharedOnAlpha, shared[0].Handle);
        EXPECT_EQ (SharedOnBeta, shared[1].Handle);

        std::vector<SecurityTokenKeyfile> onBeta = SecurityToken::ListKeyfiles (CK_SLOT_ID (5), L"shared");
        ASSERT_EQ (1u, onBeta.size());
        EXPECT_EQ (SharedOnBeta, onBeta[0].Handle);

        // An id that exists only on another slot, or a slot with no token, gives an empty listing,
        // not an error.
        EXPECT_THAT (SecurityToken::ListKeyfiles (CK_SLOT_ID (5), L"backup key"), IsEmpty());
        EXPECT_THAT (SecurityToken::ListKeyfiles (CK_SLOT_ID (3)), IsEmpty());

        // One PIN per token, however many listings.
        EXPECT_EQ (2u, TokenDialogue::PinRequests.size());
    }

    TEST_F (TokenKeyfileTest, CancelledPinSkipsTheToken)
    {
        // Cancelling Alpha's PIN in a listing of every token skips Alpha and keeps Beta.
        TokenDialogue::Answer = [] (std::string& pin)
        {
            if (pin == "Alpha")
                throw UserAbort (SRC_POS);
            pin = "5678";
        };

        EXPECT_THAT (Paths (SecurityToken::ListKeyfiles()), ElementsAre (L"token://slot/5/file/shared"));

        // Outside a listing of every token the cancellation reaches the
        // caller: the keyfile of a path is not missing for want of a PIN.
        EXPECT_THROW (SecurityToken::CreateKeyfile (2, Data ("x"), "new"), UserAbort);
        EXPECT_THROW (SecurityToken::ListKeyfiles (2), UserAbort);
        EXPECT_THROW (SecurityTokenKeyfile keyfile (L"token://slot/2/file/backup key"), UserAbort);
    }

    TEST_F (TokenKeyfileTest, UnrecognisedTokens)
    {
        // With Alpha unrecognised, the listing silently skips it.
        Module->FindToken (2)->TokenInfoAnswer = CKR_TOKEN_NOT_RECOGNIZED;
        EXPECT_THAT (Paths (SecurityToken::ListKeyfiles()), ElementsAre (L"token://slot/5/file/shared"));

        // A recognised token without keyfiles is an empty listing, however
        // many unrecognised ones lie beside it.
        EXPECT_THAT (SecurityToken::ListKeyfiles (std::nullopt, L"missing"), IsEmpty());

        // With both tokens unrecognised, the listing and the path lookup throw
        // CKR_TOKEN_NOT_RECOGNIZED.
        Module->FindToken (5)->TokenInfoAnswer = CKR_TOKEN_NOT_RECOGNIZED;
        EXPECT_PKCS11_ERROR (SecurityToken::ListKeyfiles(), CKR_TOKEN_NOT_RECOGNIZED);
        EXPECT_PKCS11_ERROR (SecurityTokenKeyfile keyfile (L"token://slot/5/file/shared"), CKR_TOKEN_NOT_RECOGNIZED);
    }

    // Unlike a cancelled PIN or an unrecognised token, these failures abort the whole listing: a
    // refused attribute read, a label that cannot be converted, and a login refused on Beta.
    TEST_F (TokenKeyfileTest, FailuresEndTheListing)
    {
        TestModuleObject& backupKey = Module->FindToken (2)->Objects[BackupKey];

        backupKey.ReadFailures[CKA_PRIVATE] = CKR_ATTRIBUTE_SENSITIVE;
        EXPECT_PKCS11_ERROR (SecurityToken::ListKeyfiles(), CKR_ATTRIBUTE_SENSITIVE);
        // Each failure is undone before the next, so each listing fails for one reason only.
        backupKey.ReadFailures.clear();

        backupKey.SetText (CKA_LABEL, "\xff\xfe");
        EXPECT_THROW (SecurityToken::ListKeyfiles(), StringConversionFailed);
        backupKey.SetText (CKA_LABEL, "backup key");

        Module->FindToken (5)->LoginAnswers = { CKR_PIN_LOCKED };
        EXPECT_PKCS11_ERROR (SecurityToken::ListKeyfiles(), CKR_PIN_LOCKED);
    }

    // A keyfile is created with exactly five attributes, in a fixed order, each with a length
    // equal to the size of its value. It is then found by its label and read back unchanged.
    TEST_F (TokenKeyfileTest, CreateKeyfile)
    {
        const std::vector<byte> data = Data ("new keyfile content");
        SecurityToken::CreateKeyfile (5, data, "new key");

        std::vector<TestModuleCall> creations = Module->CallsTo ("C_CreateObject");
        ASSERT_EQ (1u, creations.size());
        const std::vector<TestModuleAttribute>& attributes = creations[0].Template;
        ASSERT_EQ (5u, attributes.size());

        CK_OBJECT_CLASS dataClass = CKO_DATA;
        const CK_BYTE* dataClassBytes = reinterpret_cast<const CK_BYTE*> (&dataClass);
        struct { CK_ATTRIBUTE_TYPE Type; std::vector<CK_BYTE> Value; } expected[] = {
            { CKA_CLASS, std::vector<CK_BYTE> (dataClassBytes, dataClassBytes + sizeof (dataClass)) },
            { CKA_TOKEN, { CK_TRUE } },
            { CKA_PRIVATE, { CK_TRUE } },
            { CKA_LABEL, Data ("new key") },
            { CKA_VALUE, data },
        };
        for (size_t i = 0; i < 5; ++i)
        {
            SCOPED_TRACE (i);
            EXPECT_EQ (expected[i].Type, attributes[i].Type);
            EXPECT_EQ (expected[i].Value.size(), attributes[i].Length);
            EXPECT_EQ (expected[i].Value, attributes[i].Value);
        }

        // Read back to check the length; that copy of the content is wiped.
        const TestModuleCall& readBack = Module->Calls.back();
        EXPECT_EQ ("C_GetAttributeValue", readBack.Function);
        EXPECT_EQ (creations[0].Object, readBack.Object);
        EXPECT_EQ (CKA_VALUE, readBack.Template.at (0).Type);
        EXPECT_TRUE (EraseWatch::ErasedAnywhere ("new keyfile content", 0));

        std::vector<SecurityTokenKeyfile> created = SecurityToken::ListKeyfiles (CK_SLOT_ID (5), L"new key");
        ASSERT_EQ (1u, created.size());
        EXPECT_EQ (creations[0].Object, created[0].Handle);

        std::vector<byte> read;
        SecurityToken::ReadKeyfileData (SecurityTokenKeyfile (L"token://slot/5/file/new key"), read);
        EXPECT_EQ (data, read);

        // Names compare byte for byte; an empty value is a value.
        SecurityToken::CreateKeyfile (5, std::vector<byte>(), "New key");
        SecurityToken::ReadKeyfileData (SecurityTokenKeyfile (L"token://slot/5/file/New key"), read);
        EXPECT_THAT (read, IsEmpty());
    }

    // An empty label, a label with an embedded NUL and a label the locale cannot convert are
    // refused before any module call.
    TEST_F (TokenKeyfileTest, CreateRefusesBeforeWriting)
    {
        const std::vector<byte> data = Data ("x");

        EXPECT_THROW_AT (SecurityToken::CreateKeyfile (5, data, ""), ParameterIncorrect, "Varnholde::SecurityToken::CreateKeyfile");
        EXPECT_THROW_AT (SecurityToken::CreateKeyfile (5, data, std::string ("a\0b", 3)), ParameterIncorrect,
            "Varnholde::SecurityToken::CreateKeyfile");
        EXPECT_THROW (SecurityToken::CreateKeyfile (5, data, "\xff\xfe"), StringConversionFailed);
        EXPECT_THAT (Module->Calls, IsEmpty());

        // An existing keyfile with the same id blocks the create before C_CreateObject. "cut"
        // matches the "cut\0off" label.
        EXPECT_TOKEN_EXCEPTION (SecurityToken::CreateKeyfile (5, data, "shared"), SecurityTokenKeyfileAlreadyExists);
        EXPECT_TOKEN_EXCEPTION (SecurityToken::CreateKeyfile (2, data, "cut"), SecurityTokenKeyfileAlreadyExists);
        EXPECT_THAT (Module->CallsTo ("C_CreateObject"), IsEmpty());

        // Objects that are no keyfiles do not take a name.
        SecurityToken::CreateKeyfile (2, data, "public");
    }

    TEST_F (TokenKeyfileTest, CreateFailures)
    {
        // CKR_DATA_LEN_RANGE is reported as CKR_DEVICE_MEMORY, and CKR_SESSION_READ_ONLY as
        // CKR_TOKEN_WRITE_PROTECTED. The other answers are passed through unchanged.
        struct { CK_RV Answer; CK_RV Thrown; } translations[] = {
            { CKR_DATA_LEN_RANGE, CKR_DEVICE_MEMORY },               // no room on the token
            { CKR_SESSION_READ_ONLY, CKR_TOKEN_WRITE_PROTECTED },
            { CKR_DEVICE_MEMORY, CKR_DEVICE_MEMORY },
            { CKR_TEMPLATE_INCONSISTENT, CKR_TEMPLATE_INCONSISTENT },
            { CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID },
        };

        for (const auto& t : translations)
        {
            SCOPED_TRACE (Pkcs11Exception (t.Answer).GetErrorCodeName());
            Module->FindToken (5)->CreateObjectAnswer = t.Answer;
            EXPECT_PKCS11_ERROR (SecurityToken::CreateKeyfile (5, Data ("x"), "new"), t.Thrown);
        }
        Module->FindToken (5)->CreateObjectAnswer = CKR_OK;

        // A write-protected token gets a read-only session, and the module's
        // answer to a create in it is reported as the token's protection.
        SecurityToken::CloseAllSessions();
        Module->FindToken (5)->Flags |= CKF_WRITE_PROTECTED;
        EXPECT_PKCS11_ERROR (SecurityToken::CreateKeyfile (5, Data ("x"), "new"), CKR_TOKEN_WRITE_PROTECTED);
        EXPECT_EQ (CKR_SESSION_READ_ONLY, Module->CallsTo ("C_CreateObject").back().Result);
        // The session opened for the protected token has the serial flag only, with no read-write
        // flag.
        EXPECT_EQ (CK_FLAGS (CKF_SERIAL_SESSION), Module->CallsTo ("C_OpenSession").back().Flags);
    }

    TEST_F (TokenKeyfileTest, TokenThatKeepsPartOfTheValue)
    {
        // The token keeps only the first 3 bytes of a value, so the read-back length differs from
        // what was written.
        Module->FindToken (5)->StoredValueLimit = 3;
        const size_t objectsBefore = Module->FindToken (5)->Objects.size();

        EXPECT_PKCS11_ERROR (SecurityToken::CreateKeyfile (5, Data ("longer than three"), "truncated"), CKR_DEVICE_MEMORY);

        // The short object is destroyed, the object count returns to its earlier value, and the
        // truncated "lon" read back is erased.
        std::vector<TestModuleCall> destroyed = Module->CallsTo ("C_DestroyObject");
        ASSERT_EQ (1u, destroyed.size());
        EXPECT_EQ (Module->CallsTo ("C_CreateObject").back().Object, destroyed[0].Object);
        EXPECT_EQ (objectsBefore, Module->FindToken (5)->Objects.size());
        EXPECT_TRUE (EraseWatch::ErasedAnywhere ("lon", 0));
    }

    TEST_F (TokenKeyfileTest, ReadAndDelete)
    {
        // Resolving the path logs in to Alpha once, which is the first PIN request.
        SecurityTokenKeyfile keyfile (L"token://slot/2/file/backup key");
        // Closing the sessions after each step makes the read and then the delete each open a new
        // session and log in again, raising the request count to 2 and then 3.
        SecurityToken::CloseAllSessions();

        // Each operation logs in first when the token needs it.
        std::vector<byte> data = Data ("old");
        SecurityToken::ReadKeyfileData (keyfile, data);
        EXPECT_EQ (Data ("backup key value"), data);
        EXPECT_EQ (2u, TokenDialogue::PinRequests.size());

        SecurityToken::CloseAllSessions();
        SecurityToken::DeleteKeyfile (keyfile);
        EXPECT_EQ (3u, TokenDialogue::PinRequests.size());
        EXPECT_EQ (keyfile.Handle, Module->CallsTo ("C_DestroyObject").back().Object);
        EXPECT_TOKEN_EXCEPTION (SecurityTokenKeyfile missing (L"token://slot/2/file/backup key"), SecurityTokenKeyfileNotFound);

        // A handle that has gone, or a token that refuses.
        EXPECT_PKCS11_ERROR (SecurityToken::DeleteKeyfile (keyfile), CKR_OBJECT_HANDLE_INVALID);
        EXPECT_PKCS11_ERROR (SecurityToken::ReadKeyfileData (keyfile, data), CKR_OBJECT_HANDLE_INVALID);
        // A refusal from the module to destroy Beta's keyfile is passed through unchanged.
        Module->DestroyObjectAnswer = CKR_ACTION_PROHIBITED;
        EXPECT_PKCS11_ERROR (SecurityToken::DeleteKeyfile (SecurityTokenKeyfile (L"token://slot/5/file/shared")), CKR_ACTION_PROHIBITED);
    }
}
