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

        void EraseBytes (std::vector<byte>& bytes)
        {
            Memory::Erase (bytes.data(), bytes.size());
            bytes.clear();
        }
    }

    void SecurityToken::InitLibrary (const std::string& modulePath, std::unique_ptr<GetPinFunctor>&& pinCallback,
        std::unique_ptr<SendExceptionFunctor>&& warningCallback)
    {
        if (!pinCallback || !warningCallback)
            throw ParameterIncorrect (SRC_POS);

        if (Initialized)
            FinalizeLibrary();

        ModuleHandle = dlopen (modulePath.c_str(), RTLD_NOW);
        if (!ModuleHandle)
            throw SystemException (SRC_POS);

        // A module that is loaded but cannot be initialised is unloaded again
        // at once: it would otherwise stay mapped until the process ends.
        try
        {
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

        Initialized = true;
    }

    void SecurityToken::CloseLibrary ()
    {
        if (Initialized)
            FinalizeLibrary();
    }

    void SecurityToken::FinalizeLibrary ()
    {
        CheckLibraryStatus();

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
        CK_RV status = Functions->C_GetSlotList (CK_TRUE, nullptr, &slotCount);
        if (status != CKR_OK)
            throw Pkcs11Exception (status);

        std::list<CK_SLOT_ID> slots;
        if (slotCount == 0)
            return slots;

        std::vector<CK_SLOT_ID> slotIds (slotCount);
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
                if (e.GetErrorCode() != CKR_TOKEN_NOT_RECOGNIZED)
                    throw;

                unrecognizedTokenPresent = true;
            }
        }

        if (tokens.empty() && unrecognizedTokenPresent)
            throw Pkcs11Exception (CKR_TOKEN_NOT_RECOGNIZED);

        return tokens;
    }

    void SecurityToken::OpenSession (CK_SLOT_ID slotId)
    {
        CheckLibraryStatus();

        if (Sessions.find (slotId) != Sessions.end())
            return;

        CK_FLAGS flags = CKF_SERIAL_SESSION;
        if (!(GetTokenInfo (slotId).Flags & CKF_WRITE_PROTECTED))
            flags |= CKF_RW_SESSION;

        CK_SESSION_HANDLE handle = 0;
        CK_RV status = Functions->C_OpenSession (slotId, flags, nullptr, nullptr, &handle);
        if (status != CKR_OK)
            throw Pkcs11Exception (status);

        Pkcs11Session& session = Sessions[slotId];
        session.Handle = handle;
        session.LoggedIn = false;
    }

    void SecurityToken::CloseSession (CK_SLOT_ID slotId)
    {
        auto session = Sessions.find (slotId);
        if (session == Sessions.end())
            throw ParameterIncorrect (SRC_POS);

        Functions->C_CloseSession (session->second.Handle);
        Sessions.erase (session);
    }

    void SecurityToken::CloseAllSessions ()
    {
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
            return;
        }

        CK_UTF8CHAR_PTR pinBytes = reinterpret_cast<CK_UTF8CHAR_PTR> (const_cast<char*> (pin.data()));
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

                OpenSession (slotId);
            }
        }
        else
        {
            OpenSession (slotId);
        }

        const SecurityTokenInfo token = GetTokenInfo (slotId);
        const bool protectedAuthenticationPath = (token.Flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;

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
                    std::string pin = token.NarrowLabel;
                    if (pin.empty())
                        pin = "#" + std::to_string (slotId);

                    PinEraser pinEraser (pin);
                    (*PinCallback) (pin);
                    Login (slotId, pin);
                }

                Sessions[slotId].LoggedIn = true;
            }
            catch (Pkcs11Exception& e)
            {
                CK_RV error = e.GetErrorCode();

                if (error == CKR_USER_ALREADY_LOGGED_IN)
                {
                    Sessions[slotId].LoggedIn = true;
                    break;
                }

                if (error == CKR_PIN_INCORRECT && !protectedAuthenticationPath)
                {
                    (*WarningCallback) (Pkcs11Exception (CKR_PIN_INCORRECT));
                    continue;
                }

                throw;
            }
        }
    }

    std::vector<CK_OBJECT_HANDLE> SecurityToken::GetObjects (CK_SLOT_ID slotId, CK_OBJECT_CLASS objectClass)
    {
        auto session = Sessions.find (slotId);
        if (session == Sessions.end())
            throw ParameterIncorrect (SRC_POS);

        // The value's size is that of CK_OBJECT_CLASS on this platform (8 bytes
        // on 64-bit Linux): a module rejects or matches nothing with another.
        CK_ATTRIBUTE searchTemplate = { CKA_CLASS, &objectClass, sizeof (objectClass) };

        CK_RV status = Functions->C_FindObjectsInit (session->second.Handle, &searchTemplate, 1);
        if (status != CKR_OK)
            throw Pkcs11Exception (status);

        std::vector<CK_OBJECT_HANDLE> objects;
        try
        {
            while (true)
            {
                CK_OBJECT_HANDLE object = 0;
                CK_ULONG objectCount = 0;

                status = Functions->C_FindObjects (session->second.Handle, &object, 1, &objectCount);
                if (status != CKR_OK)
                    throw Pkcs11Exception (status);

                if (objectCount != 1)
                    break;

                objects.push_back (object);
            }
        }
        catch (...)
        {
            Functions->C_FindObjectsFinal (session->second.Handle);
            throw;
        }

        Functions->C_FindObjectsFinal (session->second.Handle);
        return objects;
    }

    void SecurityToken::GetObjectAttribute (CK_SLOT_ID slotId, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE attributeType,
        std::vector<byte>& value)
    {
        EraseBytes (value);

        auto session = Sessions.find (slotId);
        if (session == Sessions.end())
            throw ParameterIncorrect (SRC_POS);

        CK_ATTRIBUTE attribute = { attributeType, nullptr, 0 };

        CK_RV status = Functions->C_GetAttributeValue (session->second.Handle, object, &attribute, 1);
        if (status != CKR_OK)
            throw Pkcs11Exception (status);

        if (attribute.ulValueLen == 0)
            return;

        // "No value" is all ones; a module that reports it with success has
        // nothing to read.
        if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            throw Pkcs11Exception (CKR_ATTRIBUTE_VALUE_INVALID);

        value.resize (attribute.ulValueLen);
        attribute.pValue = value.data();

        try
        {
            status = Functions->C_GetAttributeValue (session->second.Handle, object, &attribute, 1);
            if (status != CKR_OK)
                throw Pkcs11Exception (status);

            // The length returned now is that of the bytes written; one that
            // exceeds the buffer was never written into it.
            if (attribute.ulValueLen > value.size())
                throw Pkcs11Exception (CKR_BUFFER_TOO_SMALL);
        }
        catch (...)
        {
            EraseBytes (value);
            throw;
        }

        // The value keeps the length the first call reported, with zeros where
        // a module wrote less: a keyfile's content, and with it the key of
        // every volume made with that keyfile, must not change with the
        // length a module reports the second time.
    }

    bool SecurityToken::IsTokenKeyfilePath (const std::wstring& path)
    {
        return path.compare (0, 8, L"token://") == 0;
    }

    std::vector<SecurityTokenKeyfile> SecurityToken::ListKeyfiles (std::optional<CK_SLOT_ID> slotIdFilter, const std::wstring& keyfileIdFilter)
    {
        std::vector<SecurityTokenKeyfile> keyfiles;
        bool unrecognizedTokenPresent = false;
        bool recognizedTokenSearched = false;

        for (CK_SLOT_ID slotId : GetSlotsWithToken())
        {
            if (slotIdFilter && *slotIdFilter != slotId)
                continue;

            SecurityTokenInfo token;
            try
            {
                EnsureUserLoggedIn (slotId);
                token = GetTokenInfo (slotId);
            }
            catch (UserAbort&)
            {
                continue;
            }
            catch (Pkcs11Exception& e)
            {
                if (e.GetErrorCode() != CKR_TOKEN_NOT_RECOGNIZED)
                    throw;

                unrecognizedTokenPresent = true;
                continue;
            }

            recognizedTokenSearched = true;

            for (CK_OBJECT_HANDLE object : GetObjects (slotId, CKO_DATA))
            {
                std::vector<byte> attribute;

                // Objects that say they are not private are not ours.
                GetObjectAttribute (slotId, object, CKA_PRIVATE, attribute);
                if (attribute.size() == 1 && attribute[0] != CK_TRUE)
                    continue;

                GetObjectAttribute (slotId, object, CKA_LABEL, attribute);
                attribute.push_back (0);

                SecurityTokenKeyfile keyfile;
                keyfile.NarrowId = reinterpret_cast<const char*> (attribute.data());
                keyfile.Id = StringConverter::ToWide (keyfile.NarrowId);

                if (keyfile.Id.empty() || (!keyfileIdFilter.empty() && keyfile.Id != keyfileIdFilter))
                    continue;

                keyfile.Handle = object;
                keyfile.SlotId = slotId;
                keyfile.Token = token;
                keyfiles.push_back (keyfile);

                if (!keyfileIdFilter.empty())
                    break;
            }
        }

        // "Not recognised" is the answer only when no token could be searched
        // at all; a recognised token without keyfiles gives an empty list,
        // whatever other slots hold (SoftHSM2 always adds an uninitialised one).
        if (keyfiles.empty() && unrecognizedTokenPresent && !recognizedTokenSearched)
            throw Pkcs11Exception (CKR_TOKEN_NOT_RECOGNIZED);

        return keyfiles;
    }

    void SecurityToken::CreateKeyfile (CK_SLOT_ID slotId, const std::vector<byte>& keyfileData, const std::string& name)
    {
        if (name.empty())
            throw ParameterIncorrect (SRC_POS);

        // A keyfile is listed by its name up to the first NUL, as wide text.
        // A name that would not come back whole could be neither found nor
        // deleted, and one that does not convert would break every listing
        // of the token.
        if (name.find ('\0') != std::string::npos)
            throw ParameterIncorrect (SRC_POS);

        StringConverter::ToWide (name);

        EnsureUserLoggedIn (slotId);

        for (const SecurityTokenKeyfile& keyfile : ListKeyfiles (slotId))
        {
            if (keyfile.NarrowId == name)
                throw SecurityTokenKeyfileAlreadyExists();
        }

        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL trueValue = CK_TRUE;

        CK_ATTRIBUTE keyfileTemplate[] = {
            { CKA_CLASS, &dataClass, sizeof (dataClass) },
            { CKA_TOKEN, &trueValue, sizeof (trueValue) },
            { CKA_PRIVATE, &trueValue, sizeof (trueValue) },
            { CKA_LABEL, const_cast<char*> (name.data()), name.size() },
            { CKA_VALUE, const_cast<byte*> (keyfileData.data()), keyfileData.size() }
        };

        CK_OBJECT_HANDLE keyfileHandle = 0;
        CK_RV status = Functions->C_CreateObject (Sessions[slotId].Handle, keyfileTemplate,
            sizeof (keyfileTemplate) / sizeof (keyfileTemplate[0]), &keyfileHandle);

        switch (status)
        {
        case CKR_DATA_LEN_RANGE:
            status = CKR_DEVICE_MEMORY;
            break;

        case CKR_SESSION_READ_ONLY:
            status = CKR_TOKEN_WRITE_PROTECTED;
            break;
        }

        if (status != CKR_OK)
            throw Pkcs11Exception (status);

        // A token may store only part of the value without saying so; such a
        // copy could never be used as the keyfile.
        std::vector<byte> storedValue;
        GetObjectAttribute (slotId, keyfileHandle, CKA_VALUE, storedValue);

        const size_t storedSize = storedValue.size();
        EraseBytes (storedValue);

        if (storedSize != keyfileData.size())
        {
            Functions->C_DestroyObject (Sessions[slotId].Handle, keyfileHandle);
            throw Pkcs11Exception (CKR_DEVICE_MEMORY);
        }
    }

    void SecurityToken::DeleteKeyfile (const SecurityTokenKeyfile& keyfile)
    {
        EnsureUserLoggedIn (keyfile.SlotId);

        CK_RV status = Functions->C_DestroyObject (Sessions[keyfile.SlotId].Handle, keyfile.Handle);
        if (status != CKR_OK)
            throw Pkcs11Exception (status);
    }

    void SecurityToken::ReadKeyfileData (const SecurityTokenKeyfile& keyfile, std::vector<byte>& keyfileData)
    {
        EnsureUserLoggedIn (keyfile.SlotId);
        GetObjectAttribute (keyfile.SlotId, keyfile.Handle, CKA_VALUE, keyfileData);
    }
}
