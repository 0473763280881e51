#ifndef VARNHOLDE_TOKEN_SECURITYTOKENEXCEPTIONS_H
#define VARNHOLDE_TOKEN_SECURITYTOKENEXCEPTIONS_H

#include <string>

#include <p11-kit/pkcs11.h>

#include "platform/Exception.h"
#include "platform/PlatformBase.h"

namespace Varnholde
{
    // A PKCS#11 call failed with ErrorCode. Like every exception of the token
    // layer it is thrown with an empty message and subject: the code says all,
    // and the user interface turns its name into a message.
    class Pkcs11Exception : public Exception
    {
    public:
        Pkcs11Exception () : ErrorCode (0xFFFFFFFF), SubjectErrorCodeValid (false), SubjectErrorCode (0) { }
        explicit Pkcs11Exception (CK_RV errorCode) : ErrorCode (errorCode), SubjectErrorCodeValid (false), SubjectErrorCode (0) { }
        Pkcs11Exception (const Pkcs11Exception&) = default;
        Pkcs11Exception& operator= (const Pkcs11Exception&) = default;

        Exception* Clone () const override;
        [[noreturn]] void Throw () const override;
        // The wire carries the code as 64 bits; only the low 32 are read back.
        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;
        static Serializable* CreateInstance ();

        CK_RV GetErrorCode () const { return ErrorCode; }
        // "" for CKR_OK, the constant's name ("CKR_PIN_INCORRECT") for the
        // codes PKCS#11 v2.20 defines, else "0x" and the code in lower-case hex.
        std::string GetErrorCodeName () const;

    protected:
        CK_RV ErrorCode;
        // A secondary code set by no operation of this system; it is kept so
        // that it travels unchanged through copies and the wire.
        bool SubjectErrorCodeValid;
        uint64 SubjectErrorCode;
    };

    //   InvalidSecurityTokenKeyfilePath     a token keyfile path does not parse
    //   SecurityTokenLibraryNotInitialized  no PKCS#11 module is loaded, or it lacks C_GetFunctionList
    //   SecurityTokenKeyfileAlreadyExists   the token already holds a keyfile of that name
    //   SecurityTokenKeyfileNotFound        a token keyfile path names no keyfile
#define VARNHOLDE_SECURITY_TOKEN_EXCEPTIONS(E) \
    E (InvalidSecurityTokenKeyfilePath, Exception) \
    E (SecurityTokenLibraryNotInitialized, Exception) \
    E (SecurityTokenKeyfileAlreadyExists, Exception) \
    E (SecurityTokenKeyfileNotFound, Exception)

    VARNHOLDE_SECURITY_TOKEN_EXCEPTIONS (VARNHOLDE_DECLARE_EXCEPTION_IN_LIST)
}

#endif
