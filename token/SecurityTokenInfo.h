#ifndef VARNHOLDE_TOKEN_SECURITYTOKENINFO_H
#define VARNHOLDE_TOKEN_SECURITYTOKENINFO_H

#include <string>

#include <p11-kit/pkcs11.h>

namespace Varnholde
{
    // One token as its slot reports it.
    struct SecurityTokenInfo
    {
        SecurityTokenInfo () : SlotId (0), Flags (0) { }

        CK_SLOT_ID SlotId;
        // The token's CK_FLAGS; CKF_WRITE_PROTECTED, CKF_LOGIN_REQUIRED and
        // CKF_PROTECTED_AUTHENTICATION_PATH decide how it is used.
        CK_FLAGS Flags;
        std::wstring Label;
        // The label as the token holds it, without its padding blanks.
        std::string NarrowLabel;
    };
}

#endif
