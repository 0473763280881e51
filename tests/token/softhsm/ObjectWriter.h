#ifndef VARNHOLDE_TESTS_TOKEN_SOFTHSM_OBJECTWRITER_H
#define VARNHOLDE_TESTS_TOKEN_SOFTHSM_OBJECTWRITER_H

#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace Varnholde
{
    // Writes objects onto a token straight through a PKCS#11 module, as
    // another program would: for objects that the keyfile code never makes.
    // It initialises and finalises the module itself, so it must not be used
    // while SecurityToken has the module loaded.
    class ObjectWriter
    {
    public:
        ObjectWriter (const char* modulePath, CK_SLOT_ID slotId, const std::string& userPin);
        ObjectWriter (const ObjectWriter&) = delete;
        ObjectWriter& operator= (const ObjectWriter&) = delete;
        ~ObjectWriter ();

        // A token data object with these attributes; a missing CKA_LABEL or
        // CKA_PRIVATE is left to the module's default.
        void CreateDataObject (const std::string* label, const bool* isPrivate, const std::vector<CK_BYTE>& value);
        std::vector<CK_OBJECT_HANDLE> FindDataObjects ();

    private:
        void Check (CK_RV status, const char* call);

        void* Module;
        CK_FUNCTION_LIST_PTR Functions;
        CK_SESSION_HANDLE Session;
    };
}

#endif
