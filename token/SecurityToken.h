#ifndef VARNHOLDE_TOKEN_SECURITYTOKEN_H
#define VARNHOLDE_TOKEN_SECURITYTOKEN_H

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "platform/Exception.h"
#include "platform/PlatformBase.h"
#include "token/SecurityTokenExceptions.h"
#include "token/SecurityTokenInfo.h"
#include "token/SecurityTokenKeyfile.h"

namespace Varnholde
{
    // Asks the user for a token's PIN. On entry pin names the token (its
    // label, or "#" and the slot id); on return it holds the PIN's bytes. To
    // cancel, throw (UserAbort).
    class GetPinFunctor
    {
    public:
        virtual ~GetPinFunctor () { }
        virtual void operator() (std::string& pin) = 0;
    };

    // Shows an exception to the user as a warning and returns.
    class SendExceptionFunctor
    {
    public:
        virtual ~SendExceptionFunctor () { }
        virtual void operator() (const Exception& e) = 0;
    };

    // The one PKCS#11 module of the process, its sessions, and the keyfiles
    // kept as private data objects on its tokens. Static state without a lock:
    // it is used from the main thread of the user's process only.
    //
    // Sessions open lazily, one per slot, and stay open and logged in until
    // they are closed, so a PIN is asked for once per token and session.
    class SecurityToken
    {
    public:
        // Loads the module (only "C_GetFunctionList" is looked up by name) and
        // initialises it, finalising a module loaded before. The callbacks are
        // taken over only on success; after a failure they stay with the caller.
        static void InitLibrary (const std::string& modulePath, std::unique_ptr<GetPinFunctor>&& pinCallback,
            std::unique_ptr<SendExceptionFunctor>&& warningCallback);
        static void CloseLibrary ();
        static void FinalizeLibrary ();
        static bool IsInitialized () { return Initialized; }

        static std::list<CK_SLOT_ID> GetSlotsWithToken ();
        static SecurityTokenInfo GetTokenInfo (CK_SLOT_ID slotId);
        static std::list<SecurityTokenInfo> ListTokens ();

        static void OpenSession (CK_SLOT_ID slotId);
        static void CloseSession (CK_SLOT_ID slotId);
        // Never throws.
        static void CloseAllSessions ();
        static void Login (CK_SLOT_ID slotId, const std::string& pin);
        // Opens a session and logs the user in as the token needs, asking for
        // the PIN again after each wrong one until it is right or cancelled.
        static void EnsureUserLoggedIn (CK_SLOT_ID slotId);

        static std::vector<CK_OBJECT_HANDLE> GetObjects (CK_SLOT_ID slotId, CK_OBJECT_CLASS objectClass);
        // Fills value with the attribute's bytes, exactly as many as the token
        // first reports; bytes the value held before are erased.
        static void GetObjectAttribute (CK_SLOT_ID slotId, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE attributeType,
            std::vector<byte>& value);

        // Whether a keyfile path names a keyfile on a token ("token://...",
        // case-sensitive) rather than a file.
        static bool IsTokenKeyfilePath (const std::wstring& path);
        // Keyfiles of every token, or of one slot, optionally only those
        // named keyfileIdFilter (the first one of each slot). Logs in on each
        // token; a token whose PIN prompt is cancelled is skipped when every
        // token is listed, and ends the listing of one slot (UserAbort).
        static std::vector<SecurityTokenKeyfile> ListKeyfiles (std::optional<CK_SLOT_ID> slotIdFilter = std::nullopt,
            const std::wstring& keyfileIdFilter = std::wstring());
        static void CreateKeyfile (CK_SLOT_ID slotId, const std::vector<byte>& keyfileData, const std::string& name);
        static void DeleteKeyfile (const SecurityTokenKeyfile& keyfile);
        // The whole value, however long; the caller erases it after use.
        static void ReadKeyfileData (const SecurityTokenKeyfile& keyfile, std::vector<byte>& keyfileData);

    private:
        SecurityToken () = delete;

        struct Pkcs11Session
        {
            Pkcs11Session () : Handle (0), LoggedIn (false) { }

            CK_SESSION_HANDLE Handle;
            bool LoggedIn;
        };

        static void CheckLibraryStatus ();
        static void UnloadModule ();

        static void* ModuleHandle;
        static CK_FUNCTION_LIST_PTR Functions;
        static bool Initialized;
        static std::map<CK_SLOT_ID, Pkcs11Session> Sessions;
        static std::unique_ptr<GetPinFunctor> PinCallback;
        static std::unique_ptr<SendExceptionFunctor> WarningCallback;
    };
}

#endif
