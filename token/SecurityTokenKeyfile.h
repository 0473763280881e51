#ifndef VARNHOLDE_TOKEN_SECURITYTOKENKEYFILE_H
#define VARNHOLDE_TOKEN_SECURITYTOKENKEYFILE_H

#include <string>

#include <p11-kit/pkcs11.h>

#include "token/SecurityTokenInfo.h"

namespace Varnholde
{
    // A keyfile kept on a token: a private data object whose label is the
    // keyfile's name and whose value is its content. A snapshot: Handle stays
    // valid while the object exists.
    //
    // Its path is "token://slot/" + SlotId in decimal + "/file/" + Id; the id
    // may hold any character, "/" included.
    class SecurityTokenKeyfile
    {
    public:
        SecurityTokenKeyfile () : Handle (0), SlotId (0) { }
        // Parses a token keyfile path (InvalidSecurityTokenKeyfilePath) and
        // looks the keyfile up on its token (SecurityTokenKeyfileNotFound),
        // which logs in and may ask for the PIN (UserAbort when cancelled).
        explicit SecurityTokenKeyfile (const std::wstring& path);

        std::wstring GetPath () const;

        CK_OBJECT_HANDLE Handle;
        std::wstring Id;
        // The label's bytes up to the first NUL.
        std::string NarrowId;
        CK_SLOT_ID SlotId;
        SecurityTokenInfo Token;

    private:
        // The slot and the id a token keyfile path names (InvalidSecurityTokenKeyfilePath).
        static void ParsePath (const std::wstring& path, CK_SLOT_ID& slotId, std::wstring& id);
    };
}

#endif
