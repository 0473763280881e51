/*
 * Wraps a PKCS#11 module loaded at run time: InitLibrary opens it with dlopen, fetches its
 * function table and initialises it. Every other method works through the static state: module
 * handle, function table, Initialized flag, the per-slot session map and the two callbacks. Most
 * calls begin with CheckLibraryStatus, so they throw until InitLibrary has succeeded. A session is
 * opened on first use, at most one per slot, and is kept with a LoggedIn flag. EnsureUserLoggedIn
 * refreshes that flag from the token and asks the PIN callback again after each wrong PIN.
 * FinalizeLibrary closes the sessions, finalises the module and then unloads it, in that order.
 */
#include "token/SecurityToken.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "platform/Memory.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    void* SecurityToken::ModuleHandle = nullptr;
    CK_FUNCTION_LIST_PTR SecurityToken::Functions = nullptr;
    bool SecurityToken::Initialized = false;
    // Keyed by slot id; an entry exists only after C_OpenSession succeeded for that slot.
    std::map<CK_SLOT_ID, SecurityToken::Pkcs11Session> SecurityToken::Sessions;
    std::unique_ptr<GetPinFunctor> SecurityToken::PinCallback;
    std::unique_ptr<SendExceptionFunctor> SecurityToken::WarningCallback;

    namespace
    {
        // Zeroes a string that held a PIN when it goes out of scope, also
        // during unwinding. The whole block is wiped, not only the current
        // text: a PIN callback may have left longer text before it.
        class PinEraser
        {
        public:
            // Keeps a reference only, so the string must outlive the eraser.
            explicit PinEraser (std::string& pin) : Pin (pin) { }
            PinEraser (const PinEraser&) = delete;
            PinEraser& operator= (const PinEraser&) = delete;

            ~PinEraser ()
            {
                Pin.resize (Pin.capacity());
                Memory::Erase (&Pin[0], Pin.size());
            }

        private:
            std::string& Pin;
        };
    }

    void SecurityToken::InitLibrary (const std::string& modulePath, std::unique_ptr<GetPinFunctor>&& pinCallback,
        std::unique_ptr<SendExceptionFunctor>&& warningCallback)
    {
        // Both callbacks are required, because EnsureUserLoggedIn calls them without checking for
        // null.
        if (!pinCallback || !warningCallback)
            throw ParameterIncorrect (SRC_POS);

        // Calling InitLibrary a second time first closes the sessions and unloads the module
        // loaded before.
        if (Initialized)
            FinalizeLibrary();

        // RTLD_NOW resolves every symbol at load time, so a module with unresolved symbols fails
        // here and not at its first call.
        ModuleHandle = dlopen (modulePath.c_str(), RTLD_NOW);
        if (!ModuleHandle)
            throw SystemException (SRC_POS);

        // A module that is loaded but cannot be initialised is unloaded again
        // at once: it would otherwise stay mapped until the process ends.
        try
        {
            // C_GetFunctionList is the single entry point PKCS#11 requires; every other call goes
            // through the table it fills.
            CK_C_GetFunctionList getFunctionList = reinterpret_cast<CK_C_GetFunctionList> (dlsym (ModuleHandle, "C_GetFunctionList"));
            if (!getFunctionList)
                throw SecurityTokenLibraryNotInitialized();

            CK_RV status = getFunctionList (&Functions);
            if (status != CKR_OK)
                throw Pkcs11Exception (status);

            if (!Functions)
                throw SecurityTokenLibraryNotInitialized();

            status = Functions->C_Initialize (nullptr);
            if (status != CKR_OK)
                throw Pkcs11Exception (status);
        }
        catch (...)
        {
            // Initialized is still false on this path, so unloading the module and clearing the
            // pointers is all the cleanup needed.
            UnloadModule();
            throw;
        }

        // Handing back the callback already held must not delete it.
        if (pinCallback.get() == PinCallback.get())
            pinCallback.release();
        else
            PinCallback = std::move (pinCallback);

        if (warningCallback.get() == WarningCallback.get())
            warningCallback.release();
        else
            WarningCallback = std::move (warningCallback);

        // The flag is set last, so a throw anywhere above leaves the library uninitialised.
        Initialized = true;
    }

    void SecurityToken::CloseLibrary ()
    {
        // Unlike FinalizeLibrary, this is a no-op when nothing is loaded.
        if (Initialized)
            FinalizeLibrary();
    }

    void SecurityToken::FinalizeLibrary ()
    {
        CheckLibraryStatus();

        // Sessions close before C_Finalize, and dlclose comes only after both, because the
        // function table points into the module's memory.
        CloseAllSessions();
        Functions->C_Finalize (nullptr);
        UnloadModule();
        Initialized = false;
    }

    void SecurityToken::UnloadModule ()
    {
        dlclose (ModuleHandle);
        ModuleHandle = nullptr;
        Functions = nullptr;
    }

    void SecurityToken::CheckLibraryStatus ()
    {
        if (!Initialized)
            throw SecurityTokenLibraryNotInitialized();
    }

    std::list<CK_SLOT_ID> SecurityToken::GetSlotsWithToken ()
    {
        CheckLibraryStatus();

        CK_ULONG slotCount = 0;
        // The first call, with a null array, only asks for the count. CK_TRUE limits the list to
        // slots that hold a token.
        CK_RV status = Functions->C_GetSlotList (CK_TRUE, nullptr, &slotCount);
        if (status != CKR_OK)
            throw Pkcs11Exception (status);

        std::list<CK_SLOT_ID> slots;
        // With no token present, the second call would pass the null data pointer of an empty
        // vector, so this returns before it.
        if (slotCount == 0)
            return slots;

        std::vector<CK_SLOT_ID> slotIds (slotCount);
        // If tokens were added between the two calls, PKCS#11 reports CKR_BUFFER_TOO_SMALL here
        // and this throws.
        status = Functions->C_GetSlotList (CK_TRUE, slotIds.data(), &slotCount);
        if (status != CKR_OK)
            throw Pkcs11Exception (status);

        // A token removed between the two calls leaves fewer ids than asked
        // for; the rest of the array holds no slot at all.
        slotIds.resize (std::min<size_t> (slotCount, slotIds.size()));

        for (CK_SLOT_ID slotId : slotIds)
        {
            CK_SLOT_INFO slotInfo = { };
            status = Functions->C_GetSlotInfo (slotId, &slotInfo);

            // A slot whose info cannot be read, or whose token has gone, is skipped without an
            // error.
            if (status == CKR_OK && (slotInfo.flags & CKF_TOKEN_PRESENT))
                slots.push_back (slotId);
        }

        return slots;
    }

    SecurityTokenInfo SecurityToken::GetTokenInfo (CK_SLOT_ID slotId)
    {
        CheckLibraryStatus();

        CK_TOKEN_INFO info = { };
        CK_RV status = Functions->C_GetTokenInfo (slotId, &info);
        if (status != CKR_OK)
            throw Pkcs11Exception (status);

        SecurityTokenInfo token;
        token.SlotId = slotId;
        token.Flags = info.flags;

        // The label is blank-padded and need not end in a NUL.
        char label[sizeof (info.label) + 1] = { };
        // With the 32-byte label "Keys" plus 28 blanks, find_last_not_of gives 3 and the erase
        // keeps "Keys"; an all-blank label gives npos and an empty string.
        std::memcpy (label, info.label, sizeof (info.label));

        token.NarrowLabel = label;
        size_t lastCharacter = token.NarrowLabel.find_last_not_of (' ');
        token.NarrowLabel.erase (lastCharacter == std::string::npos ? 0 : lastCharacter + 1);

        token.Label = StringConverter::ToWide (token.NarrowLabel);
        return token;
    }

    std::list<SecurityTokenInfo> SecurityToken::ListTokens ()
    {
        std::list<SecurityTokenInfo> tokens;
        bool unrecognizedTokenPresent = false;

        for (CK_SLOT_ID slotId : GetSlotsWithToken())
        {
            try
            {
                tokens.push_back (GetTokenInfo (slotId));
            }
            catch (Pkcs11Exception& e)
            {
                // Only unrecognised tokens are skipped; any other PKCS#11 error aborts the whole
                // listing.
                if (e.GetErrorCode() != CKR_TOKEN_NOT_RECOGNIZED)
                    throw;

                unrecognizedTokenPresent = true;
            }
        }

        // The unrecognised-token error is raised only when no token at all could be read; one
        // readable token hides it.
        if (tokens.empty() && unrecognizedTokenPresent)
            throw Pkcs11Exception (CKR_TOKEN_NOT_RECOGNIZED);

        return tokens;
    }

    void SecurityToken::OpenSession (CK_SLOT_ID slotId)
    {
        CheckLibraryStatus();

        // An existing session is reused as it is; its state is not checked here.
        if (Sessions.find (slotId) != Sessions.end())
            return;

        CK_FLAGS flags = CKF_SERIAL_SESSION;
        // Reading the token info can throw before any session exists; a write-protected token gets
        // a read-only session.
        if (!(GetTokenInfo (slotId).Flags & CKF_WRITE_PROTECTED))
            flags |= CKF_RW_SESSION;

        CK_SESSION_HANDLE handle = 0;
        CK_RV status = Functions->C_OpenSession (slotId, flags, nullptr, nullptr, &handle);
        if (status != CKR_OK)
            throw Pkcs11Exception (status);

        // The map entry is created only after success, so a failed open leaves no stale entry.
        Pkcs11Session& session = Sessions[slotId];
        session.Handle = handle;
        session.LoggedIn = false;
    }

    void SecurityToken::CloseSession (CK_SLOT_ID slotId)
    {
        auto session = Sessions.find (slotId);
        if (session == Sessions.end())
            throw ParameterIncorrect (SRC_POS);

        // The module's status is ignored: the entry is dropped even if closing failed.
        Functions->C_CloseSession (session->second.Handle);
        Sessions.erase (session);
    }

    void SecurityToken::CloseAllSessions ()
    {
        // When not initialised, Functions is null and Sessions is empty, so this simply returns.
        if (!Initialized)
            return;

        // A session the module fails to close is forgotten all the same.
        for (const auto& session : Sessions)
            Functions->C_CloseSession (session.second.Handle);

        Sessions.clear();
    }

    void SecurityToken::Login (CK_SLOT_ID slotId, const std::string& pin)
    {
        CheckLibraryStatus();

        auto session = Sessions.find (slotId);
        if (session == Sessions.end())
        {
            OpenSession (slotId);
            session = Sessions.find (slotId);
        }
        else if (session->second.LoggedIn)
        {
            // An already logged-in session returns without sending the PIN, so the PIN is not
            // checked again.
            return;
        }

        CK_UTF8CHAR_PTR pinBytes = reinterpret_cast<CK_UTF8CHAR_PTR> (const_cast<char*> (pin.data()));
        // The length is passed explicitly, so no terminating NUL reaches the module.
        CK_RV status = Functions->C_Login (session->second.Handle, CKU_USER, pinBytes, pin.size());
        if (status != CKR_OK)
            throw Pkcs11Exception (status);

        session->second.LoggedIn = true;
    }

    void SecurityToken::EnsureUserLoggedIn (CK_SLOT_ID slotId)
    {
        CheckLibraryStatus();

        auto session = Sessions.find (slotId);
        if (session != Sessions.end())
        {
            CK_SESSION_INFO sessionInfo = { };
            CK_RV status = Functions->C_GetSessionInfo (session->second.Handle, &sessionInfo);

            if (status == CKR_OK)
            {
                // Both the read-only and the read-write user-functions states count as logged in;
                // any other state clears the flag.
                session->second.LoggedIn = sessionInfo.state == CKS_RO_USER_FUNCTIONS || sessionInfo.state == CKS_RW_USER_FUNCTIONS;
            }
            else
            {
                // The token closed the session behind our back (removed, reset).
                try
                {
                    CloseSession (slotId);
                }
                catch (...)
                {
                }

                // The old entry has been erased, so this opens a fresh session with LoggedIn
                // false.
                OpenSession (slotId);
            }
        }
        else
        {
            OpenSession (slotId);
        }

        // The token info is read once; the loop reuses its flags and label on every round.
        const SecurityTokenInfo token = GetTokenInfo (slotId);
        const bool protectedAuthenticationPath = (token.Flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;

        // Tokens without CKF_LOGIN_REQUIRED never enter the loop, even with LoggedIn false.
        while (!Sessions[slotId].LoggedIn && (token.Flags & CKF_LOGIN_REQUIRED))
        {
            try
            {
                if (protectedAuthenticationPath)
                {
                    // The token takes the PIN on its own reader or keypad.
                    CK_RV status = Functions->C_Login (Sessions[slotId].Handle, CKU_USER, nullptr, 0);
                    if (status != CKR_OK)
                        throw Pkcs11Exception (status);
                }
                else
                {
                    // The callback is handed the label, or "#5" for slot 5 when the label is
                    // blank, so it can say which token it wants; it then replaces that text with
                    // the PIN.
                    std::string pin = token.NarrowLabel;
                    if (pin.empty())
                        pin = "#" + std::to_string (slotId);

                    // Declared after pin, the eraser is destroyed first, so the buffer is wiped
                    // before the string releases it.
                    PinEraser pinEraser (pin);
                    (*PinCallback) (pin);
                    // Login is used rather than C_Login directly, so the session flag is kept in
                    // step.
                    Login (slotId, pin);
                }

                Sessions[slotId].LoggedIn = true;
            }
            catch (Pkcs11Exception& e)
            {
                CK_RV error = e.GetErrorCode();

                if (error == CKR_USER_ALREADY_LOGGED_IN)
                {
                    // PKCS#11 login state is shared by all sessions of a token, so another session
                    // being logged in counts as success.
                    Sessions[slotId].LoggedIn = true;
                    break;
                }

                // A wrong PIN from the callback raises a warning and asks again. On the protected
                // path the same error is rethrown instead.
                if (error == CKR_PIN_INCORRECT && !protectedAuthenticationPath)
                {
                    (*WarningCallback) (Pkcs11Exception (CKR_PIN_INCORRECT));
                    continue;
                }

                // Every other PKCS#11 error leaves the loop; exceptions of other types from the
                // callback pass straight through, since they are never caught here.
                throw;
            }
        }
    }
}
