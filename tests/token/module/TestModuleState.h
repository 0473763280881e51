#ifndef VARNHOLDE_TESTS_TOKEN_MODULE_TESTMODULESTATE_H
#define VARNHOLDE_TESTS_TOKEN_MODULE_TESTMODULESTATE_H

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

// The state of the test PKCS#11 module (module/TestPkcs11Module.cpp), shared
// with the tests that load it. A test opens the module itself, takes the
// state from VarnholdeTestModuleState() and sets up tokens and answers; the
// code under test then loads the same module, so both see one state. Every
// call the module gets is appended to Calls.
namespace Varnholde
{
    struct TestModuleAttribute
    {
        CK_ATTRIBUTE_TYPE Type;
        CK_ULONG Length;
        bool NullValue;
        std::vector<CK_BYTE> Value;
    };

    struct TestModuleCall
    {
        std::string Function;
        CK_SLOT_ID Slot = 0;
        CK_SESSION_HANDLE Session = 0;
        CK_FLAGS Flags = 0;             // C_OpenSession
        CK_OBJECT_HANDLE Object = 0;
        bool NullBuffer = false;        // C_GetSlotList without a list, C_Login without a PIN
        std::string Pin;                // C_Login
        CK_ULONG Length = 0;            // C_Login: PIN length; C_FindObjects: the maximum
        std::vector<TestModuleAttribute> Template;
        CK_RV Result = CKR_OK;
    };

    struct TestModuleObject
    {
        TestModuleObject& Set (CK_ATTRIBUTE_TYPE type, const void* value, size_t size)
        {
            const CK_BYTE* bytes = static_cast<const CK_BYTE*> (value);
            Attributes[type].assign (bytes, bytes + size);
            return *this;
        }

        TestModuleObject& SetText (CK_ATTRIBUTE_TYPE type, const std::string& text) { return Set (type, text.data(), text.size()); }

        TestModuleObject& SetBool (CK_ATTRIBUTE_TYPE type, bool value)
        {
            CK_BBOOL flag = value ? CK_TRUE : CK_FALSE;
            return Set (type, &flag, sizeof (flag));
        }

        bool IsPrivate () const
        {
            auto attribute = Attributes.find (CKA_PRIVATE);
            return attribute != Attributes.end() && attribute->second.size() == 1 && attribute->second[0] == CK_TRUE;
        }

        std::map<CK_ATTRIBUTE_TYPE, std::vector<CK_BYTE> > Attributes;
        // C_GetAttributeValue fails for these attributes with these codes.
        std::map<CK_ATTRIBUTE_TYPE, CK_RV> ReadFailures;
        // Lengths reported when asked without a buffer, in place of the true ones.
        std::map<CK_ATTRIBUTE_TYPE, CK_ULONG> ReportedLengths;
        // Lengths reported after the value was copied, in place of the true ones.
        std::map<CK_ATTRIBUTE_TYPE, CK_ULONG> ReportedFilledLengths;
    };

    struct TestModuleToken
    {
        TestModuleToken& SetLabel (const std::string& text)
        {
            std::memset (Label, ' ', sizeof (Label));
            std::memcpy (Label, text.data(), std::min (text.size(), sizeof (Label)));
            return *this;
        }

        CK_SLOT_ID SlotId = 0;
        // CKF_TOKEN_PRESENT in the slot information.
        bool Present = true;
        CK_RV SlotInfoAnswer = CKR_OK;
        // Also the answer of C_OpenSession when not CKR_OK.
        CK_RV TokenInfoAnswer = CKR_OK;
        CK_FLAGS Flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
        CK_UTF8CHAR Label[32];
        std::string Pin = "1234";
        // Answers of C_Login taken before the PIN is looked at, one per call.
        std::deque<CK_RV> LoginAnswers;
        CK_RV CreateObjectAnswer = CKR_OK;
        // The token keeps only this many bytes of a new object's CKA_VALUE.
        size_t StoredValueLimit = std::numeric_limits<size_t>::max();
        bool UserLoggedIn = false;
        std::map<CK_OBJECT_HANDLE, TestModuleObject> Objects;
    };

    struct TestModuleSession
    {
        CK_SLOT_ID Slot = 0;
        CK_FLAGS Flags = 0;
        bool Finding = false;
        std::vector<CK_OBJECT_HANDLE> Found;
    };

    struct TestModuleState
    {
        TestModuleToken& AddToken (CK_SLOT_ID slotId, const std::string& label)
        {
            Tokens.push_back (TestModuleToken());
            Tokens.back().SlotId = slotId;
            Tokens.back().SetLabel (label);
            return Tokens.back();
        }

        TestModuleToken* FindToken (CK_SLOT_ID slotId)
        {
            for (TestModuleToken& token : Tokens)
            {
                if (token.SlotId == slotId)
                    return &token;
            }
            return nullptr;
        }

        // A private data object with a label and a value, as the keyfile code creates them.
        static TestModuleObject Keyfile (const std::string& label, const std::string& value)
        {
            TestModuleObject object;
            CK_OBJECT_CLASS dataClass = CKO_DATA;
            object.Set (CKA_CLASS, &dataClass, sizeof (dataClass)).SetBool (CKA_TOKEN, true).SetBool (CKA_PRIVATE, true);
            return object.SetText (CKA_LABEL, label).SetText (CKA_VALUE, value);
        }

        CK_OBJECT_HANDLE AddObject (CK_SLOT_ID slotId, const TestModuleObject& object)
        {
            CK_OBJECT_HANDLE handle = NextObjectHandle++;
            FindToken (slotId)->Objects[handle] = object;
            return handle;
        }

        // The token drops its sessions, as when it is pulled out and put back.
        void DropSessions (CK_SLOT_ID slotId)
        {
            for (auto session = Sessions.begin(); session != Sessions.end();)
                session = session->second.Slot == slotId ? Sessions.erase (session) : std::next (session);
            FindToken (slotId)->UserLoggedIn = false;
        }

        std::vector<std::string> CallNames () const
        {
            std::vector<std::string> names;
            for (const TestModuleCall& call : Calls)
                names.push_back (call.Function);
            return names;
        }

        std::vector<TestModuleCall> CallsTo (const std::string& function) const
        {
            std::vector<TestModuleCall> calls;
            for (const TestModuleCall& call : Calls)
            {
                if (call.Function == function)
                    calls.push_back (call);
            }
            return calls;
        }

        CK_RV GetFunctionListAnswer = CKR_OK;
        bool NoFunctionList = false;
        CK_RV InitializeAnswer = CKR_OK;
        std::vector<TestModuleToken> Tokens;
        // Tokens pulled out between the two C_GetSlotList calls of a listing.
        size_t TokensRemovedBeforeSecondListing = 0;
        CK_RV FindObjectsInitAnswer = CKR_OK;
        CK_RV FindObjectsAnswer = CKR_OK;
        CK_RV DestroyObjectAnswer = CKR_OK;

        std::vector<TestModuleCall> Calls;
        bool Initialized = false;
        std::map<CK_SESSION_HANDLE, TestModuleSession> Sessions;
        CK_SESSION_HANDLE NextSessionHandle = 1;
        CK_OBJECT_HANDLE NextObjectHandle = 100;
    };
}

extern "C" Varnholde::TestModuleState* VarnholdeTestModuleState ();

#endif
