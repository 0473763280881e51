/*
 * Loads a PKCS#11 module with dlopen, initialises it, opens a read-write serial session on one
 * slot and logs in as the user, so tests can create and count token data objects without going
 * through the keyfile code. The constructor's nested try blocks undo the steps that already
 * succeeded, in reverse order, when a later step throws: finalise first, then unload. The
 * destructor closes the session, finalises and unloads in that same order. The calls whose failure
 * matters pass their return value to Check, which turns anything but CKR_OK into a runtime_error
 * naming the call and the numeric code.
 */
#include "tests/token/softhsm/ObjectWriter.h"

#include <dlfcn.h>

#include <stdexcept>

namespace Varnholde
{
    // RTLD_NOW resolves every symbol at load time, so an incomplete module fails here. Functions
    // stays null and Session 0 until the steps below set them.
    ObjectWriter::ObjectWriter (const char* modulePath, CK_SLOT_ID slotId, const std::string& userPin)
        : Module (dlopen (modulePath, RTLD_NOW)), Functions (nullptr), Session (0)
    {
        // Nothing has been acquired yet, so the loader's message from dlerror is thrown without
        // any cleanup.
        if (!Module)
            throw std::runtime_error (std::string ("dlopen: ") + dlerror());

        try
        {
            CK_C_GetFunctionList getFunctionList = reinterpret_cast<CK_C_GetFunctionList> (dlsym (Module, "C_GetFunctionList"));
            if (!getFunctionList)
                throw std::runtime_error ("no C_GetFunctionList");

            // Fills Functions with the module's function table; every later PKCS#11 call goes
            // through it.
            Check (getFunctionList (&Functions), "C_GetFunctionList");
            Check (Functions->C_Initialize (nullptr), "C_Initialize");

            // Once C_Initialize has succeeded, a failure to open the session or log in must
            // finalise the module before the outer handler unloads it.
            try
            {
                Check (Functions->C_OpenSession (slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &Session), "C_OpenSession");
                // C_Login takes a non-const pointer, so a local copy is passed and the caller's
                // string stays const; the length is given explicitly, so no terminator is needed.
                std::string pin = userPin;
                Check (Functions->C_Login (Session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR> (&pin[0]), pin.size()), "C_Login");
            }
            catch (...)
            {
                // Its result is ignored so that the original exception is the one rethrown.
                Functions->C_Finalize (nullptr);
                throw;
            }
        }
        catch (...)
        {
            dlclose (Module);
            throw;
        }
    }

    // Runs only after a constructor that fully succeeded, so Functions and Session are valid here;
    // return codes are ignored so the destructor never throws.
    ObjectWriter::~ObjectWriter ()
    {
        Functions->C_CloseSession (Session);
        Functions->C_Finalize (nullptr);
        dlclose (Module);
    }

    void ObjectWriter::Check (CK_RV status, const char* call)
    {
        if (status != CKR_OK)
            throw std::runtime_error (std::string (call) + " failed: " + std::to_string (status));
    }

    void ObjectWriter::CreateDataObject (const std::string* label, const bool* isPrivate, const std::vector<CK_BYTE>& value)
    {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL onToken = CK_TRUE;
        // A null isPrivate gives CK_FALSE here, but the flag is only attached when isPrivate is
        // non-null.
        CK_BBOOL privateFlag = isPrivate && *isPrivate ? CK_TRUE : CK_FALSE;

        // The attributes point at locals, at value and at label; all of them outlive the
        // C_CreateObject call below. An empty value gives a zero-length CKA_VALUE.
        std::vector<CK_ATTRIBUTE> attributes = {
            { CKA_CLASS, &dataClass, sizeof (dataClass) },
            { CKA_TOKEN, &onToken, sizeof (onToken) },
            { CKA_VALUE, const_cast<CK_BYTE*> (value.data()), value.size() }
        };
        if (isPrivate)
            attributes.push_back ({ CKA_PRIVATE, &privateFlag, sizeof (privateFlag) });
        if (label)
            attributes.push_back ({ CKA_LABEL, const_cast<char*> (label->data()), label->size() });

        // The handle is discarded; CKA_TOKEN is true, so the object stays on the token after the
        // session closes.
        CK_OBJECT_HANDLE object;
        Check (Functions->C_CreateObject (Session, attributes.data(), attributes.size(), &object), "C_CreateObject");
    }

    std::vector<CK_OBJECT_HANDLE> ObjectWriter::FindDataObjects ()
    {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_ATTRIBUTE search = { CKA_CLASS, &dataClass, sizeof (dataClass) };
        Check (Functions->C_FindObjectsInit (Session, &search, 1), "C_FindObjectsInit");

        // A single C_FindObjects call with room for 64 handles, so at most 64 are returned.
        std::vector<CK_OBJECT_HANDLE> objects (64);
        CK_ULONG count = 0;
        CK_RV status = Functions->C_FindObjects (Session, objects.data(), objects.size(), &count);
        // The search is ended before status is checked, so a failed C_FindObjects still leaves no
        // find operation active on the session for the next C_FindObjectsInit.
        Functions->C_FindObjectsFinal (Session);
        Check (status, "C_FindObjects");

        // Shrinks from 64 to the number actually found, e.g. 4 after four CreateDataObject calls.
        objects.resize (count);
        return objects;
    }
}
