/*
 * Checks how SecurityToken lists slots and tokens, opens and closes sessions, searches for objects
 * and reads attribute values, all against a scripted test module. Each test first sets up tokens
 * and scripted answers on Module and calls Load. It then checks the values that come back and the
 * PKCS#11 calls the module recorded. Load forgets the calls made while initialising, and
 * Module->Calls.clear() between steps means each check sees only the calls of the step before it.
 */
#include <cstring>

#include <gmock/gmock.h>

#include "platform/PlatformExceptions.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/token/TestModuleFixture.h"
#include "tests/token/TokenExpectations.h"

namespace Varnholde
{
    using ::testing::ElementsAre;
    using ::testing::IsEmpty;

    // Adds nothing to TestModuleTest: every test starts from a freshly reset module state, and the
    // library is closed at teardown.
    class SlotsAndSessionsTest : public TestModuleTest
    {
    };

    // With no token added, the slot listing, the token listing and the keyfile listing all come
    // back empty rather than failing.
    TEST_F (SlotsAndSessionsTest, ModuleWithoutTokens)
    {
        Load();
        EXPECT_THAT (SecurityToken::GetSlotsWithToken(), IsEmpty());
        EXPECT_THAT (SecurityToken::ListTokens(), IsEmpty());
        EXPECT_THAT (SecurityToken::ListKeyfiles(), IsEmpty());

        // Each listing asks for the count only.
        ASSERT_EQ (3u, Module->CallsTo ("C_GetSlotList").size());
        // Three calls, each with a null buffer, show that a count of zero stops every listing
        // before any call that would fill an array.
        for (const TestModuleCall& call : Module->CallsTo ("C_GetSlotList"))
            EXPECT_TRUE (call.NullBuffer);
    }

    // Slot 2 reports no token present and slot 5 fails C_GetSlotInfo with a device error. Both are
    // dropped without failing the listing, and the rest keep the module's order, 7 before 1,
    // unsorted.
    TEST_F (SlotsAndSessionsTest, SlotsWithoutATokenAreDropped)
    {
        Module->AddToken (7, "Seven");
        Module->AddToken (2, "Empty slot").Present = false;
        Module->AddToken (5, "Broken slot").SlotInfoAnswer = CKR_DEVICE_ERROR;
        Module->AddToken (1, "One");
        Load();

        EXPECT_THAT (SecurityToken::GetSlotsWithToken(), ElementsAre (7u, 1u));
    }

    // Three tokens are counted, but one is removed before the call that fills the array, so the
    // module writes only two ids.
    TEST_F (SlotsAndSessionsTest, TokenRemovedBetweenTheTwoSlotListings)
    {
        Module->AddToken (7, "Seven");
        Module->AddToken (9, "Nine");
        Module->AddToken (11, "Eleven");
        Module->TokensRemovedBeforeSecondListing = 1;
        Load();

        // Only the ids the module wrote are slots: the rest of the array was
        // never filled, and a zero there would name slot 0.
        EXPECT_THAT (SecurityToken::GetSlotsWithToken(), ElementsAre (7u, 9u));
        // Only the two written slots are queried, so the unfilled third element never reaches
        // C_GetSlotInfo.
        EXPECT_EQ (2u, Module->CallsTo ("C_GetSlotInfo").size());
    }

    // Token labels arrive as fixed 32-byte fields. The cases cover trailing blanks trimmed, a full
    // label with no blank, an all-blank label, a label cut at a NUL, inner blanks kept, and a
    // multi-byte label converted to wide text.
    TEST_F (SlotsAndSessionsTest, TokenLabels)
    {
        // Filled with 'x' and cut by a NUL at index 10, so only the first 10 bytes count as the
        // label, not all 32.
        CK_UTF8CHAR withNul[32];
        std::memset (withNul, 'x', sizeof (withNul));
        withNul[10] = 0;

        struct
        {
            CK_SLOT_ID Slot;
            std::string Label;
            const CK_UTF8CHAR* RawLabel;
            std::string NarrowLabel;
            std::wstring WideLabel;
        } cases[] = {
            { 1, "Seven77", nullptr, "Seven77", L"Seven77" },                                       // 25 blanks follow
            { 2, std::string (32, 'L'), nullptr, std::string (32, 'L'), std::wstring (32, L'L') },  // no padding, no NUL
            { 3, "", nullptr, "", L"" },                                                            // 32 blanks
            { 4, "", withNul, "xxxxxxxxxx", L"xxxxxxxxxx" },                                        // NUL at byte 10
            { 5, "  inner  blanks", nullptr, "  inner  blanks", L"  inner  blanks" },
            { 6, "\xd0\x9a\xd0\xbb\xd1\x8e\xd1\x87", nullptr, "\xd0\x9a\xd0\xbb\xd1\x8e\xd1\x87", L"\u041a\u043b\u044e\u0447" },
        };

        for (const auto& c : cases)
        {
            TestModuleToken& token = Module->AddToken (c.Slot, c.Label);
            // A raw label replaces all 32 bytes that AddToken wrote, so slot 4's label ends at its
            // NUL and not in padding.
            if (c.RawLabel)
                std::memcpy (token.Label, c.RawLabel, sizeof (token.Label));
            // The same unusual flag pair on every token shows that Flags is passed through
            // unchanged.
            token.Flags = CKF_TOKEN_INITIALIZED | CKF_WRITE_PROTECTED;
        }
        Load();

        std::list<SecurityTokenInfo> tokens = SecurityToken::ListTokens();
        // One entry per case means that no label form, not even an empty one, causes a token to be
        // dropped.
        ASSERT_EQ (sizeof (cases) / sizeof (cases[0]), tokens.size());

        // Tokens come back in slot order 1 to 6, the order in which they were added, so the cases
        // can be walked in step.
        auto token = tokens.begin();
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.Slot);
            EXPECT_EQ (c.Slot, token->SlotId);
            EXPECT_EQ (c.NarrowLabel, token->NarrowLabel);
            // Label is the wide conversion of NarrowLabel. For slot 6, the eight UTF-8 bytes
            // become four wide characters.
            EXPECT_EQ (c.WideLabel, token->Label);
            EXPECT_EQ (CK_FLAGS (CKF_TOKEN_INITIALIZED | CKF_WRITE_PROTECTED), token->Flags);
            ++token;
        }
    }

    // A label whose bytes the locale cannot convert makes the whole listing throw
    // StringConversionFailed instead of skipping that token.
    TEST_F (SlotsAndSessionsTest, LabelThatIsNoTextInTheLocale)
    {
        Module->AddToken (1, "\xff\xfe broken");
        Load();
        EXPECT_THROW (SecurityToken::ListTokens(), StringConversionFailed);
    }

    // A token the module does not recognise is skipped while a recognised one remains. Once none
    // is recognised, the listing throws the module's code.
    TEST_F (SlotsAndSessionsTest, UnrecognisedTokens)
    {
        Module->AddToken (1, "Unknown").TokenInfoAnswer = CKR_TOKEN_NOT_RECOGNIZED;
        Module->AddToken (2, "Known");
        Load();

        std::list<SecurityTokenInfo> tokens = SecurityToken::ListTokens();
        ASSERT_EQ (1u, tokens.size());
        EXPECT_EQ (L"Known", tokens.front().Label);

        // With the second token also unrecognised, nothing is left to list, and the code surfaces
        // as a Pkcs11Exception.
        Module->Tokens[1].TokenInfoAnswer = CKR_TOKEN_NOT_RECOGNIZED;
        EXPECT_PKCS11_ERROR (SecurityToken::ListTokens(), CKR_TOKEN_NOT_RECOGNIZED);

        // Any other failure ends the listing at once.
        Module->Tokens[0].TokenInfoAnswer = CKR_DEVICE_REMOVED;
        EXPECT_PKCS11_ERROR (SecurityToken::ListTokens(), CKR_DEVICE_REMOVED);
    }

    // A writable token gets a read-write serial session (0x6) and a write-protected one gets a
    // serial session only (0x4). A slot that already has a session reuses it, so only two
    // C_OpenSession calls are made for three opens.
    TEST_F (SlotsAndSessionsTest, SessionFlagsFollowWriteProtection)
    {
        Module->AddToken (1, "Writable").Flags = CKF_TOKEN_INITIALIZED;
        Module->AddToken (2, "Protected").Flags = CKF_TOKEN_INITIALIZED | CKF_WRITE_PROTECTED;
        Load();

        SecurityToken::OpenSession (1);
        SecurityToken::OpenSession (2);
        SecurityToken::OpenSession (1);   // has one already

        std::vector<TestModuleCall> opened = Module->CallsTo ("C_OpenSession");
        ASSERT_EQ (2u, opened.size());
        EXPECT_EQ (1u, opened[0].Slot);
        EXPECT_EQ (CK_FLAGS (0x6), opened[0].Flags);
        EXPECT_EQ (2u, opened[1].Slot);
        EXPECT_EQ (CK_FLAGS (0x4), opened[1].Flags);
        EXPECT_EQ (CKR_OK, opened[1].Result);

        // Clearing the calls leaves only the closes to check. CloseAllSessions closes slot 1's
        // session, then slot 2's, using the handles it opened, and the module ends with none.
        Module->Calls.clear();
        SecurityToken::CloseAllSessions();
        std::vector<TestModuleCall> closed = Module->CallsTo ("C_CloseSession");
        ASSERT_EQ (2u, closed.size());
        EXPECT_EQ (opened[0].Session, closed[0].Session);
        EXPECT_EQ (opened[1].Session, closed[1].Session);
        EXPECT_TRUE (Module->Sessions.empty());
    }

    // Closing, searching or reading on a slot with no open session throws ParameterIncorrect from
    // the named method before any module call.
    TEST_F (SlotsAndSessionsTest, SessionFailures)
    {
        Module->AddToken (1, "Token");
        Load();

        EXPECT_THROW_AT (SecurityToken::CloseSession (1), ParameterIncorrect, "Varnholde::SecurityToken::CloseSession");

        std::vector<byte> value;
        EXPECT_THROW_AT (SecurityToken::GetObjects (1, CKO_DATA), ParameterIncorrect, "Varnholde::SecurityToken::GetObjects");
        EXPECT_THROW_AT (SecurityToken::GetObjectAttribute (1, 100, CKA_VALUE, value), ParameterIncorrect,
            "Varnholde::SecurityToken::GetObjectAttribute");
        EXPECT_TRUE (Module->Calls.empty());

        // Opening on slot 4, which has no token, passes the module's CKR_SLOT_ID_INVALID through
        // as a Pkcs11Exception.
        EXPECT_PKCS11_ERROR (SecurityToken::OpenSession (4), CKR_SLOT_ID_INVALID);

        // A failing close still forgets the session; closing all never throws.
        SecurityToken::OpenSession (1);
        // The module forgets its sessions, so C_CloseSession answers CKR_SESSION_HANDLE_INVALID.
        // CloseSession does not throw and still drops the session, as the second close shows.
        Module->DropSessions (1);
        SecurityToken::CloseSession (1);
        EXPECT_EQ (CKR_SESSION_HANDLE_INVALID, Module->CallsTo ("C_CloseSession").back().Result);
        EXPECT_THROW_AT (SecurityToken::CloseSession (1), ParameterIncorrect, "Varnholde::SecurityToken::CloseSession");

        SecurityToken::OpenSession (1);
        Module->DropSessions (1);
        // The same failing close inside CloseAllSessions is swallowed, and the slot is left with
        // no session.
        SecurityToken::CloseAllSessions();
        EXPECT_THROW_AT (SecurityToken::CloseSession (1), ParameterIncorrect, "Varnholde::SecurityToken::CloseSession");
    }

    // GetObjects asks for data objects only, so the certificate object is not found. The private
    // and non-private keyfiles both come back, in creation order.
    TEST_F (SlotsAndSessionsTest, ObjectsOfAClass)
    {
        TestModuleToken& token = Module->AddToken (1, "Token");
        token.Flags = CKF_TOKEN_INITIALIZED;
        CK_OBJECT_HANDLE first = Module->AddObject (1, TestModuleState::Keyfile ("a", "1"));
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        Module->AddObject (1, TestModuleObject().Set (CKA_CLASS, &certificateClass, sizeof (certificateClass)));
        CK_OBJECT_HANDLE second = Module->AddObject (1, TestModuleState::Keyfile ("b", "2").SetBool (CKA_PRIVATE, false));
        Load();
        // The module treats the user as logged in, so the private keyfile is visible without the
        // code asking for a PIN.
        Module->FindToken (1)->UserLoggedIn = true;
        SecurityToken::OpenSession (1);
        Module->Calls.clear();

        EXPECT_THAT (SecurityToken::GetObjects (1, CKO_DATA), ElementsAre (first, second));

        // One attribute of CK_OBJECT_CLASS's own size, handles one at a time.
        std::vector<TestModuleCall> searches = Module->CallsTo ("C_FindObjectsInit");
        ASSERT_EQ (1u, searches.size());
        ASSERT_EQ (1u, searches[0].Template.size());
        EXPECT_EQ (CKA_CLASS, searches[0].Template[0].Type);
        EXPECT_EQ (sizeof (CK_OBJECT_CLASS), searches[0].Template[0].Length);
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        EXPECT_EQ (std::vector<CK_BYTE> (reinterpret_cast<CK_BYTE*> (&dataClass), reinterpret_cast<CK_BYTE*> (&dataClass + 1)),
            searches[0].Template[0].Value);

        // Two C_FindObjects calls return one handle each, and a third that returns none ends the
        // loop before C_FindObjectsFinal.
        EXPECT_THAT (Module->CallNames(), ElementsAre ("C_FindObjectsInit", "C_FindObjects", "C_FindObjects", "C_FindObjects", "C_FindObjectsFinal"));
        for (const TestModuleCall& call : Module->CallsTo ("C_FindObjects"))
            EXPECT_EQ (1u, call.Length);

        // A failing search is still finished; a search that cannot start is not.
        Module->Calls.clear();
        // When C_FindObjects fails, C_FindObjectsFinal is still called to end the search before
        // the error is thrown.
        Module->FindObjectsAnswer = CKR_DEVICE_ERROR;
        EXPECT_PKCS11_ERROR (SecurityToken::GetObjects (1, CKO_DATA), CKR_DEVICE_ERROR);
        EXPECT_THAT (Module->CallNames(), ElementsAre ("C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal"));

        Module->Calls.clear();
        // When C_FindObjectsInit fails, no search is open, so no C_FindObjectsFinal follows.
        Module->FindObjectsInitAnswer = CKR_OPERATION_ACTIVE;
        EXPECT_PKCS11_ERROR (SecurityToken::GetObjects (1, CKO_DATA), CKR_OPERATION_ACTIVE);
        EXPECT_THAT (Module->CallNames(), ElementsAre ("C_FindObjectsInit"));
    }

    // Attribute reads query the length first, then fetch the value. The object scripts an empty
    // value, a length that is too large, an unavailable length, an overlong write and a refused
    // read.
    TEST_F (SlotsAndSessionsTest, AttributeValues)
    {
        Module->AddToken (1, "Token").Flags = CKF_TOKEN_INITIALIZED;
        TestModuleObject object = TestModuleState::Keyfile ("label", "0123456789");
        object.SetText (CKA_APPLICATION, "");
        object.SetText (CKA_OBJECT_ID, "shrunk");
        // "shrunk" holds 6 bytes but the length query reports 10, so the value call writes fewer
        // bytes than the buffer holds.
        object.ReportedLengths[CKA_OBJECT_ID] = 10;
        object.SetText (CKA_ISSUER, "abc");
        // The length query answers CK_UNAVAILABLE_INFORMATION, which no buffer can match.
        object.ReportedLengths[CKA_ISSUER] = CK_UNAVAILABLE_INFORMATION;
        object.SetText (CKA_SERIAL_NUMBER, "abcdef");
        // The value call claims 64 bytes written into the 6-byte buffer sized by the length query.
        object.ReportedFilledLengths[CKA_SERIAL_NUMBER] = 64;
        object.ReadFailures[CKA_SUBJECT] = CKR_ATTRIBUTE_SENSITIVE;
        CK_OBJECT_HANDLE handle = Module->AddObject (1, object);
        Load();
        Module->FindToken (1)->UserLoggedIn = true;
        SecurityToken::OpenSession (1);
        Module->Calls.clear();

        // Whatever the value held before is wiped and replaced.
        std::vector<byte> value = { 's', 'e', 'c', 'r', 'e', 't' };
        // The old buffer's address is kept so EraseWatch can confirm that the six old bytes were
        // erased in place, counting from the first recorded erasure.
        const byte* oldBytes = value.data();
        SecurityToken::GetObjectAttribute (1, handle, CKA_VALUE, value);
        EXPECT_EQ (std::string ("0123456789"), std::string (value.begin(), value.end()));
        EXPECT_TRUE (EraseWatch::Erased (oldBytes, "secret", 0));

        // Length first, then the value into a buffer of exactly that length.
        std::vector<TestModuleCall> reads = Module->CallsTo ("C_GetAttributeValue");
        ASSERT_EQ (2u, reads.size());
        EXPECT_TRUE (reads[0].Template.at (0).NullValue);
        EXPECT_FALSE (reads[1].Template.at (0).NullValue);
        EXPECT_EQ (10u, reads[1].Template.at (0).Length);

        // An empty value takes one call.
        Module->Calls.clear();
        // A length of zero needs no second call and leaves value empty, not holding the previous
        // content.
        SecurityToken::GetObjectAttribute (1, handle, CKA_APPLICATION, value);
        EXPECT_TRUE (value.empty());
        EXPECT_EQ (1u, Module->CallsTo ("C_GetAttributeValue").size());

        // A module that writes less than it first reported: the value keeps
        // the first length, its unwritten rest zero.
        SecurityToken::GetObjectAttribute (1, handle, CKA_OBJECT_ID, value);
        // Ten bytes as first reported: the six written, then four zero bytes.
        EXPECT_EQ (std::string ("shrunk\0\0\0\0", 10), std::string (value.begin(), value.end()));

        // Lengths that no buffer matches are refused, and nothing stays behind.
        value.assign (4, 'x');
        // Both bad lengths throw, and the four 'x' bytes put there beforehand are cleared as well.
        EXPECT_PKCS11_ERROR (SecurityToken::GetObjectAttribute (1, handle, CKA_ISSUER, value), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_TRUE (value.empty());
        EXPECT_PKCS11_ERROR (SecurityToken::GetObjectAttribute (1, handle, CKA_SERIAL_NUMBER, value), CKR_BUFFER_TOO_SMALL);
        EXPECT_TRUE (value.empty());

        EXPECT_PKCS11_ERROR (SecurityToken::GetObjectAttribute (1, handle, CKA_SUBJECT, value), CKR_ATTRIBUTE_SENSITIVE);
        // One past the keyfile's handle names no object, and the module's
        // CKR_OBJECT_HANDLE_INVALID is passed through.
        EXPECT_PKCS11_ERROR (SecurityToken::GetObjectAttribute (1, handle + 1, CKA_VALUE, value), CKR_OBJECT_HANDLE_INVALID);
    }
}
