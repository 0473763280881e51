/*
 * Sets up the security-token library named in the preferences and gives it two callbacks bound to
 * this interface. One asks for a token's PIN at the terminal; the other shows the library's
 * warnings through ShowError. Both hold a pointer back to this interface and pass into the
 * library's ownership. If the library fails to start, its own error is shown and a general
 * initialisation error is thrown in its place.
 */
#include "main/terminal/TextUserInterface.h"

#include <memory>
#include <string>

#include <wx/intl.h>

#include "main/texts/LanguageStrings.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "token/SecurityToken.h"

namespace Varnholde
{
    void TextUserInterface::InitSecurityTokenLibrary () const
    {
        // An empty library path is refused before anything is loaded.
        if (std::wstring (Preferences.SecurityTokenLibrary).empty())
            throw ErrorMessage (SRC_POS, Messages["NO_PKCS11_MODULE_SPECIFIED"]);

        struct PinRequestHandler : public GetPinFunctor
        {
            explicit PinRequestHandler (const TextUserInterface* userInterface) : UI (userInterface) { }

            // On entry the text names the token; on return it holds the PIN.
            void operator() (std::string& pin) override
            {
                // No option carries a PIN, so that none stands in a process list.
                if (UI->GetPreferences().NonInteractive)
                {
                    throw ErrorMessage (SRC_POS, StringFormatter (_("The security token \"{0}\" needs its PIN, which is asked only at a terminal:"
                        " run the command without --non-interactive to enter it."), StringConverter::ToWide (pin)));
                }

                // The incoming text is the token's name, used in the prompt; ReadSecretLine then
                // overwrites that same string with the PIN.
                UI->ShowString (wxString::Format (Messages["ENTER_TOKEN_PASSWORD"], StringConverter::ToWide (pin)) + L" ");

                // The token layer skips a token whose PIN is not given.
                try
                {
                    UI->ReadSecretLine (pin);
                }
                catch (const EndOfInput&)
                {
                    // An end of input at the PIN prompt becomes a user abort rather than an
                    // end-of-input error.
                    throw UserAbort (SRC_POS);
                }
            }

            const TextUserInterface* UI;
        };

        struct WarningHandler : public SendExceptionFunctor
        {
            explicit WarningHandler (const TextUserInterface* userInterface) : UI (userInterface) { }

            void operator() (const Exception& e) override
            {
                UI->ShowError (e);
            }

            const TextUserInterface* UI;
        };

        // Both handlers are moved into the library call, so after it the local pointers are empty
        // and the library holds them.
        std::unique_ptr<GetPinFunctor> pinHandler (new PinRequestHandler (this));
        std::unique_ptr<SendExceptionFunctor> warningHandler (new WarningHandler (this));

        try
        {
            // The library path is converted from the wide preference string to a narrow string for
            // the library.
            SecurityToken::InitLibrary (StringConverter::ToSingle (std::wstring (Preferences.SecurityTokenLibrary)),
                std::move (pinHandler), std::move (warningHandler));
        }
        catch (const Exception& e)
        {
            // The cause first, then what it means.
            ShowError (e);
            throw ErrorMessage (SRC_POS, Messages["PKCS11_MODULE_INIT_FAILED"]);
        }
    }
}
