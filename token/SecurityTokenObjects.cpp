#include "token/SecurityToken.h"

#include "platform/Memory.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    namespace
    {
        void EraseBytes (std::vector<byte>& bytes)
        {
            Memory::Erase (bytes.data(), bytes.size());
            bytes.clear();
        }
    }

    // Defined beside the listing it looks the keyfile up with.
    SecurityTokenKeyfile::SecurityTokenKeyfile (const std::wstring& path) : Handle (0), SlotId (0)
    {
        CK_SLOT_ID slotId;
        std::wstring id;
        ParsePath (path, slotId, id);

        std::vector<SecurityTokenKeyfile> keyfiles = SecurityToken::ListKeyfiles (slotId, id);
        if (keyfiles.empty())
            throw SecurityTokenKeyfileNotFound();

        *this = keyfiles.front();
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
                // A token whose PIN is not given is passed over in a listing
                // of every token; a listing of one slot has nothing else to
                // show, and an empty answer would tell its keyfiles missing.
                if (slotIdFilter)
                    throw;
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
