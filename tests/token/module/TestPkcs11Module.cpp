// A PKCS#11 module for the tests: it keeps its tokens in memory, behaves as
// the standard asks where the token code relies on it, answers with whatever
// a test scripts in TestModuleState, and records every call. Only the
// functions the token code uses are in its function list.

#include <cstring>

#include "tests/token/module/TestModuleState.h"

namespace Varnholde
{
    namespace
    {
        // Every function records a TestModuleCall first and then checks, in order, that the module
        // is initialized, that the slot or session it names exists, and whether State scripts an
        // answer that overrides normal behavior; Answer then writes the final result into that
        // recorded call. All of this lives in the single State object, so anything a test changes
        // in it affects every later call. Sessions belong to a slot, while login belongs to the
        // token: it ends when the token's last session closes, on C_Finalize, or on DropSessions.
        // The function list is built once, and fields it does not set stay zeroed.
        TestModuleState State;

        TestModuleCall& Record (const char* function)
        {
            State.Calls.push_back (TestModuleCall());
            State.Calls.back().Function = function;
            // The returned reference points into the Calls vector and is valid only until the next
            // push_back, so each function finishes filling its call before anything else is
            // recorded.
            return State.Calls.back();
        }

        // Records the result in the call last recorded and returns it.
        CK_RV Answer (CK_RV result)
        {
            // This works only because every function calls Record before Answer. Answer writes to
            // whatever call is last in Calls, so nothing else may be recorded in between.
            State.Calls.back().Result = result;
            return result;
        }

        void RecordTemplate (TestModuleCall& call, const CK_ATTRIBUTE* attributes, CK_ULONG count)
        {
            for (CK_ULONG i = 0; i < count; ++i)
            {
                const CK_BYTE* value = static_cast<const CK_BYTE*> (attributes[i].pValue);
                // NullValue keeps the difference between a length query (no buffer) and a real
                // read or write; the length is recorded in both cases.
                TestModuleAttribute attribute { attributes[i].type, attributes[i].ulValueLen, value == nullptr, { } };
                if (value)
                    attribute.Value.assign (value, value + attributes[i].ulValueLen);
                call.Template.push_back (attribute);
            }
        }

        // This fills a fixed-width PKCS#11 text field: no NUL terminator, spaces to the end, and
        // text longer than the field is cut. For example, "Test slot" in the 64-byte
        // slotDescription gives 9 characters followed by 55 spaces.
        void CopyPadded (CK_UTF8CHAR* field, size_t fieldSize, const char* text)
        {
            std::memset (field, ' ', fieldSize);
            std::memcpy (field, text, std::min (std::strlen (text), fieldSize));
        }

        // The checks that come first in every call naming a slot or a
        // session: CKR_OK with what it names, or the error to answer.
        CK_RV LookUpToken (CK_SLOT_ID slotId, TestModuleToken*& token)
        {
            // Setting token to nullptr first means callers never keep a stale pointer on an error.
            // An uninitialized module takes precedence over an unknown slot.
            token = nullptr;
            if (!State.Initialized)
                return CKR_CRYPTOKI_NOT_INITIALIZED;

            token = State.FindToken (slotId);
            return token ? CKR_OK : CKR_SLOT_ID_INVALID;
        }

        CK_RV LookUpSession (CK_SESSION_HANDLE handle, TestModuleSession*& session)
        {
            // The checks run in the same order as in LookUpToken: CKR_CRYPTOKI_NOT_INITIALIZED
            // comes before any handle check.
            session = nullptr;
            if (!State.Initialized)
                return CKR_CRYPTOKI_NOT_INITIALIZED;

            auto found = State.Sessions.find (handle);
            session = found == State.Sessions.end() ? nullptr : &found->second;
            return session ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
        }

        // Each template attribute must exist on the object with exactly the same length and bytes;
        // extra attributes on the object are ignored, and an empty template matches every object.
        bool Matches (const TestModuleObject& object, const CK_ATTRIBUTE* attributes, CK_ULONG count)
        {
            for (CK_ULONG i = 0; i < count; ++i)
            {
                auto attribute = object.Attributes.find (attributes[i].type);
                if (attribute == object.Attributes.end() || attribute->second.size() != attributes[i].ulValueLen
                    || std::memcmp (attribute->second.data(), attributes[i].pValue, attributes[i].ulValueLen) != 0)
                {
                    return false;
                }
            }
            return true;
        }

        // Class and boolean attributes must have their types' sizes.
        bool HasValidSizes (const CK_ATTRIBUTE* attributes, CK_ULONG count)
        {
            for (CK_ULONG i = 0; i < count; ++i)
            {
                // Only these three types are checked. For example, a CKA_TOKEN of length 4 fails,
                // while labels and values of any length pass.
                if (attributes[i].type == CKA_CLASS && attributes[i].ulValueLen != sizeof (CK_OBJECT_CLASS))
                    return false;
                if ((attributes[i].type == CKA_TOKEN || attributes[i].type == CKA_PRIVATE) && attributes[i].ulValueLen != sizeof (CK_BBOOL))
                    return false;
            }
            return true;
        }

        CK_RV Initialize (void*)
        {
            Record ("C_Initialize");
            // The scripted answer is checked before the already-initialized test, so a scripted
            // failure leaves Initialized unchanged. The init arguments are ignored.
            if (State.InitializeAnswer != CKR_OK)
                return Answer (State.InitializeAnswer);
            if (State.Initialized)
                return Answer (CKR_CRYPTOKI_ALREADY_INITIALIZED);

            State.Initialized = true;
            return Answer (CKR_OK);
        }

        CK_RV Finalize (void*)
        {
            Record ("C_Finalize");
            if (!State.Initialized)
                return Answer (CKR_CRYPTOKI_NOT_INITIALIZED);

            // Only sessions and logins are dropped; tokens and their objects survive.
            // NextSessionHandle is not reset, so a handle from before C_Finalize never names a
            // later session.
            State.Sessions.clear();
            for (TestModuleToken& token : State.Tokens)
                token.UserLoggedIn = false;

            State.Initialized = false;
            return Answer (CKR_OK);
        }

        CK_RV GetSlotList (CK_BBOOL, CK_SLOT_ID* slotList, CK_ULONG* count)
        {
            Record ("C_GetSlotList").NullBuffer = slotList == nullptr;
            if (!State.Initialized)
                return Answer (CKR_CRYPTOKI_NOT_INITIALIZED);

            // A count query reports every token, while the filling call leaves out
            // TokensRemovedBeforeSecondListing tokens from the end of Tokens. This mimics tokens
            // pulled out between the two calls. For example, with 3 tokens and 1 removed, the
            // query says 3 and the fill returns the first 2 slot IDs with a count of 2.
            if (!slotList)
            {
                *count = State.Tokens.size();
                return Answer (CKR_OK);
            }

            size_t listed = State.Tokens.size() - std::min (State.TokensRemovedBeforeSecondListing, State.Tokens.size());
            // When the buffer is too small, *count is set to the size needed and the list is left
            // unwritten. The tokenPresent argument is ignored, so a token with Present false is
            // still listed.
            if (*count < listed)
            {
                *count = listed;
                return Answer (CKR_BUFFER_TOO_SMALL);
            }

            for (size_t i = 0; i < listed; ++i)
                slotList[i] = State.Tokens[i].SlotId;

            *count = listed;
            return Answer (CKR_OK);
        }

        CK_RV GetSlotInfo (CK_SLOT_ID slotId, CK_SLOT_INFO* info)
        {
            Record ("C_GetSlotInfo").Slot = slotId;
            TestModuleToken* token;
            if (CK_RV error = LookUpToken (slotId, token))
                return Answer (error);
            if (token->SlotInfoAnswer != CKR_OK)
                return Answer (token->SlotInfoAnswer);

            std::memset (info, 0, sizeof (*info));
            CopyPadded (info->slotDescription, sizeof (info->slotDescription), "Test slot");
            CopyPadded (info->manufacturerID, sizeof (info->manufacturerID), "Varnholde tests");
            // Present affects only this flag. The slot is always reported as removable.
            info->flags = CKF_REMOVABLE_DEVICE | (token->Present ? CKF_TOKEN_PRESENT : 0);
            return Answer (CKR_OK);
        }

        CK_RV GetTokenInfo (CK_SLOT_ID slotId, CK_TOKEN_INFO* info)
        {
            Record ("C_GetTokenInfo").Slot = slotId;
            TestModuleToken* token;
            if (CK_RV error = LookUpToken (slotId, token))
                return Answer (error);
            if (token->TokenInfoAnswer != CKR_OK)
                return Answer (token->TokenInfoAnswer);

            std::memset (info, 0, sizeof (*info));
            // Label is copied as stored, already space-padded by SetLabel. Fields not set here
            // stay zero.
            std::memcpy (info->label, token->Label, sizeof (info->label));
            CopyPadded (info->manufacturerID, sizeof (info->manufacturerID), "Varnholde tests");
            CopyPadded (info->model, sizeof (info->model), "Test token");
            CopyPadded (info->serialNumber, sizeof (info->serialNumber), "1");
            info->flags = token->Flags;
            return Answer (CKR_OK);
        }

        CK_RV OpenSession (CK_SLOT_ID slotId, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* handle)
        {
            TestModuleCall& call = Record ("C_OpenSession");
            call.Slot = slotId;
            call.Flags = flags;
            TestModuleToken* token;
            if (CK_RV error = LookUpToken (slotId, token))
                return Answer (error);
            // The token-info answer is reused here, so a token scripted to fail C_GetTokenInfo
            // also refuses sessions, and it does so before the flag checks.
            if (token->TokenInfoAnswer != CKR_OK)
                return Answer (token->TokenInfoAnswer);
            if (!(flags & CKF_SERIAL_SESSION))
                return Answer (CKR_SESSION_PARALLEL_NOT_SUPPORTED);
            // Only read-write sessions are refused on a write-protected token; read-only sessions
            // still open.
            if ((flags & CKF_RW_SESSION) && (token->Flags & CKF_WRITE_PROTECTED))
                return Answer (CKR_TOKEN_WRITE_PROTECTED);

            *handle = State.NextSessionHandle++;
            // operator[] creates the session entry. Handles start at 1 and only grow, so a closed
            // handle is never handed out again.
            State.Sessions[*handle].Slot = slotId;
            State.Sessions[*handle].Flags = flags;
            State.Calls.back().Session = *handle;
            return Answer (CKR_OK);
        }

        CK_RV CloseSession (CK_SESSION_HANDLE handle)
        {
            Record ("C_CloseSession").Session = handle;
            TestModuleSession* session;
            if (CK_RV error = LookUpSession (handle, session))
                return Answer (error);

            CK_SLOT_ID slotId = session->Slot;
            State.Sessions.erase (handle);

            // Closing the last session of a token logs its user out.
            bool lastSession = true;
            // lastSession stays true only if no remaining session names the same slot. Closing one
            // of two sessions on a token therefore keeps its user logged in.
            for (const auto& other : State.Sessions)
                lastSession = lastSession && other.second.Slot != slotId;
            if (lastSession)
                State.FindToken (slotId)->UserLoggedIn = false;

            return Answer (CKR_OK);
        }

        CK_RV GetSessionInfo (CK_SESSION_HANDLE handle, CK_SESSION_INFO* info)
        {
            Record ("C_GetSessionInfo").Session = handle;
            TestModuleSession* session;
            if (CK_RV error = LookUpSession (handle, session))
                return Answer (error);

            bool readWrite = (session->Flags & CKF_RW_SESSION) != 0;
            bool loggedIn = State.FindToken (session->Slot)->UserLoggedIn;

            std::memset (info, 0, sizeof (*info));
            info->slotID = session->Slot;
            info->flags = session->Flags;
            // The state combines the token-wide login with this session's read-write flag. For
            // example, a logged-in read-write session reports CKS_RW_USER_FUNCTIONS, and its
            // read-only sibling reports CKS_RO_USER_FUNCTIONS.
            info->state = loggedIn ? (readWrite ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS)
                                   : (readWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION);
            return Answer (CKR_OK);
        }

        CK_RV Login (CK_SESSION_HANDLE handle, CK_USER_TYPE userType, CK_UTF8CHAR* pin, CK_ULONG pinLength)
        {
            TestModuleCall& call = Record ("C_Login");
            call.Session = handle;
            call.NullBuffer = pin == nullptr;
            call.Length = pinLength;
            // The PIN is recorded with exactly pinLength bytes before any check, so tests see what
            // was sent even when the call fails.
            if (pin)
                call.Pin.assign (reinterpret_cast<const char*> (pin), pinLength);

            TestModuleSession* session;
            if (CK_RV error = LookUpSession (handle, session))
                return Answer (error);
            if (userType != CKU_USER)
                return Answer (CKR_USER_TYPE_INVALID);

            TestModuleToken* token = State.FindToken (session->Slot);
            // Scripted answers are used one per call and take precedence over the
            // already-logged-in and PIN checks. A scripted CKR_OK logs the user in without
            // comparing the PIN, and a scripted error leaves the login state as it was. For
            // example, answers {CKR_PIN_INCORRECT, CKR_OK} make the first call fail and the second
            // succeed.
            if (!token->LoginAnswers.empty())
            {
                CK_RV answer = token->LoginAnswers.front();
                token->LoginAnswers.pop_front();
                token->UserLoggedIn = token->UserLoggedIn || answer == CKR_OK;
                return Answer (answer);
            }

            if (token->UserLoggedIn)
                return Answer (CKR_USER_ALREADY_LOGGED_IN);

            // A null PIN is accepted only on a token with a protected authentication path, where
            // it logs in without any comparison.
            if (!pin)
            {
                if (!(token->Flags & CKF_PROTECTED_AUTHENTICATION_PATH))
                    return Answer (CKR_ARGUMENTS_BAD);
            }
            else if (call.Pin != token->Pin)
            {
                return Answer (CKR_PIN_INCORRECT);
            }

            token->UserLoggedIn = true;
            return Answer (CKR_OK);
        }

        CK_RV CreateObject (CK_SESSION_HANDLE handle, CK_ATTRIBUTE* attributes, CK_ULONG count, CK_OBJECT_HANDLE* object)
        {
            TestModuleCall& call = Record ("C_CreateObject");
            call.Session = handle;
            RecordTemplate (call, attributes, count);

            TestModuleSession* session;
            if (CK_RV error = LookUpSession (handle, session))
                return Answer (error);

            TestModuleToken* token = State.FindToken (session->Slot);
            // The checks run in this order: scripted answer, read-only session, attribute sizes,
            // and then, after the object is built, login for private objects. A failure at any
            // step adds nothing to the token.
            if (token->CreateObjectAnswer != CKR_OK)
                return Answer (token->CreateObjectAnswer);
            if (!(session->Flags & CKF_RW_SESSION))
                return Answer (CKR_SESSION_READ_ONLY);
            if (!HasValidSizes (attributes, count))
                return Answer (CKR_ATTRIBUTE_VALUE_INVALID);

            TestModuleObject newObject;
            for (CK_ULONG i = 0; i < count; ++i)
            {
                size_t size = attributes[i].ulValueLen;
                // Only CKA_VALUE is cut to StoredValueLimit. For example, a limit of 3 stores
                // "sec" from "secret", so a read-back differs from what was written.
                if (attributes[i].type == CKA_VALUE)
                    size = std::min (size, token->StoredValueLimit);
                // If the template repeats an attribute type, the later entry replaces the earlier
                // one.
                newObject.Set (attributes[i].type, attributes[i].pValue, size);
            }

            // A private object needs a logged-in user. The check looks at the object as built, so
            // it uses the last CKA_PRIVATE in the template.
            if (newObject.IsPrivate() && !token->UserLoggedIn)
                return Answer (CKR_USER_NOT_LOGGED_IN);

            *object = State.AddObject (session->Slot, newObject);
            State.Calls.back().Object = *object;
            return Answer (CKR_OK);
        }

        CK_RV DestroyObject (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object)
        {
            TestModuleCall& call = Record ("C_DestroyObject");
            call.Session = handle;
            call.Object = object;
            TestModuleSession* session;
            if (CK_RV error = LookUpSession (handle, session))
                return Answer (error);
            // The scripted answer comes after the session check. The object is looked up only in
            // the session's token, and its private flag is not checked here.
            if (State.DestroyObjectAnswer != CKR_OK)
                return Answer (State.DestroyObjectAnswer);

            TestModuleToken* token = State.FindToken (session->Slot);
            if (token->Objects.erase (object) == 0)
                return Answer (CKR_OBJECT_HANDLE_INVALID);

            return Answer (CKR_OK);
        }

        CK_RV GetAttributeValue (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, CK_ULONG count)
        {
            TestModuleCall& call = Record ("C_GetAttributeValue");
            call.Session = handle;
            call.Object = object;
            RecordTemplate (call, attributes, count);

            TestModuleSession* session;
            if (CK_RV error = LookUpSession (handle, session))
                return Answer (error);

            TestModuleToken* token = State.FindToken (session->Slot);
            auto found = token->Objects.find (object);
            // A private object is hidden while the user is logged out: it is answered as an
            // unknown handle rather than an unreadable one.
            if (found == token->Objects.end() || (found->second.IsPrivate() && !token->UserLoggedIn))
                return Answer (CKR_OBJECT_HANDLE_INVALID);

            const TestModuleObject& stored = found->second;
            CK_RV result = CKR_OK;

            // Each attribute is handled on its own. Readable attributes are still filled when
            // others fail, and when several fail, the result is the code of the last failing one.
            for (CK_ULONG i = 0; i < count; ++i)
            {
                CK_ATTRIBUTE& attribute = attributes[i];
                auto failure = stored.ReadFailures.find (attribute.type);
                auto value = stored.Attributes.find (attribute.type);

                // A scripted read failure takes precedence even when the attribute exists; a
                // missing attribute gives CKR_ATTRIBUTE_TYPE_INVALID.
                if (failure != stored.ReadFailures.end() || value == stored.Attributes.end())
                {
                    attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                    result = failure != stored.ReadFailures.end() ? failure->second : CKR_ATTRIBUTE_TYPE_INVALID;
                    continue;
                }

                // A null buffer is a length query. It reports the stored size, or the
                // ReportedLengths entry when one is scripted, and copies nothing.
                if (!attribute.pValue)
                {
                    auto reported = stored.ReportedLengths.find (attribute.type);
                    attribute.ulValueLen = reported != stored.ReportedLengths.end() ? reported->second : value->second.size();
                    continue;
                }

                // A short buffer is left untouched. For example, a 6-byte value with a 4-byte
                // buffer gives CK_UNAVAILABLE_INFORMATION and CKR_BUFFER_TOO_SMALL.
                if (attribute.ulValueLen < value->second.size())
                {
                    attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                    result = CKR_BUFFER_TOO_SMALL;
                    continue;
                }

                // The true bytes are always copied; only the length given back can be scripted,
                // which lets a test make the length disagree with the data.
                std::memcpy (attribute.pValue, value->second.data(), value->second.size());
                auto reported = stored.ReportedFilledLengths.find (attribute.type);
                attribute.ulValueLen = reported != stored.ReportedFilledLengths.end() ? reported->second : value->second.size();
            }

            return Answer (result);
        }

        CK_RV FindObjectsInit (CK_SESSION_HANDLE handle, CK_ATTRIBUTE* attributes, CK_ULONG count)
        {
            TestModuleCall& call = Record ("C_FindObjectsInit");
            call.Session = handle;
            RecordTemplate (call, attributes, count);

            TestModuleSession* session;
            if (CK_RV error = LookUpSession (handle, session))
                return Answer (error);
            if (State.FindObjectsInitAnswer != CKR_OK)
                return Answer (State.FindObjectsInitAnswer);
            // The scripted answer is checked before this test. A second init during a search fails
            // without touching the running search.
            if (session->Finding)
                return Answer (CKR_OPERATION_ACTIVE);
            if (!HasValidSizes (attributes, count))
                return Answer (CKR_ATTRIBUTE_VALUE_INVALID);

            TestModuleToken* token = State.FindToken (session->Slot);
            // The matches are fixed now: objects created later are not found, and private objects
            // are skipped unless the user is logged in. Objects is a map, so handles are listed in
            // ascending order.
            session->Found.clear();
            for (const auto& object : token->Objects)
            {
                if ((!object.second.IsPrivate() || token->UserLoggedIn) && Matches (object.second, attributes, count))
                    session->Found.push_back (object.first);
            }

            session->Finding = true;
            return Answer (CKR_OK);
        }

        CK_RV FindObjects (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE* objects, CK_ULONG maximum, CK_ULONG* count)
        {
            TestModuleCall& call = Record ("C_FindObjects");
            call.Session = handle;
            call.Length = maximum;
            TestModuleSession* session;
            if (CK_RV error = LookUpSession (handle, session))
                return Answer (error);
            if (!session->Finding)
                return Answer (CKR_OPERATION_NOT_INITIALIZED);
            if (State.FindObjectsAnswer != CKR_OK)
                return Answer (State.FindObjectsAnswer);

            *count = 0;
            // Handles are taken from the front up to maximum and removed from the list. For
            // example, with 3 found and a maximum of 2, calls return 2, then 1, then 0, each with
            // CKR_OK. Running out does not end the search.
            while (*count < maximum && !session->Found.empty())
            {
                objects[(*count)++] = session->Found.front();
                session->Found.erase (session->Found.begin());
            }
            return Answer (CKR_OK);
        }

        CK_RV FindObjectsFinal (CK_SESSION_HANDLE handle)
        {
            Record ("C_FindObjectsFinal").Session = handle;
            TestModuleSession* session;
            if (CK_RV error = LookUpSession (handle, session))
                return Answer (error);
            if (!session->Finding)
                return Answer (CKR_OPERATION_NOT_INITIALIZED);

            // This ends the search and drops any handles not yet fetched, so C_FindObjectsInit can
            // start a new search on this session.
            session->Finding = false;
            session->Found.clear();
            return Answer (CKR_OK);
        }

        CK_FUNCTION_LIST MakeFunctionList ()
        {
            CK_FUNCTION_LIST functions;
            std::memset (&functions, 0, sizeof (functions));
            // The module reports interface version 2.20.
            functions.version.major = 2;
            functions.version.minor = 20;
            functions.C_Initialize = Initialize;
            functions.C_Finalize = Finalize;
            functions.C_GetFunctionList = C_GetFunctionList;
            functions.C_GetSlotList = GetSlotList;
            functions.C_GetSlotInfo = GetSlotInfo;
            functions.C_GetTokenInfo = GetTokenInfo;
            functions.C_OpenSession = OpenSession;
            functions.C_CloseSession = CloseSession;
            functions.C_GetSessionInfo = GetSessionInfo;
            functions.C_Login = Login;
            functions.C_CreateObject = CreateObject;
            functions.C_DestroyObject = DestroyObject;
            functions.C_GetAttributeValue = GetAttributeValue;
            functions.C_FindObjectsInit = FindObjectsInit;
            functions.C_FindObjects = FindObjects;
            functions.C_FindObjectsFinal = FindObjectsFinal;
            return functions;
        }

        // The list is built during static initialization of the library, before any caller can
        // obtain its address.
        CK_FUNCTION_LIST FunctionList = MakeFunctionList();
    }
}

extern "C" CK_RV C_GetFunctionList (CK_FUNCTION_LIST_PTR_PTR functionList)
{
    using Varnholde::State;

    // This needs no C_Initialize and is recorded like every other call.
    Varnholde::Record ("C_GetFunctionList");
    // A scripted failure returns without writing *functionList.
    if (State.GetFunctionListAnswer != CKR_OK)
        return Varnholde::Answer (State.GetFunctionListAnswer);

    *functionList = State.NoFunctionList ? nullptr : &Varnholde::FunctionList;
    return Varnholde::Answer (CKR_OK);
}

extern "C" Varnholde::TestModuleState* VarnholdeTestModuleState ()
{
    // The pointer stays valid for as long as the library remains loaded.
    return &Varnholde::State;
}
