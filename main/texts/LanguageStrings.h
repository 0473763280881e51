#ifndef VARNHOLDE_MAIN_TEXTS_LANGUAGESTRINGS_H
#define VARNHOLDE_MAIN_TEXTS_LANGUAGESTRINGS_H

#include <map>
#include <string>

#include <wx/string.h>

namespace Varnholde
{
    // The texts the user sees, by key. Filled once at start-up from the
    // English document compiled into the program, then from a few built-in
    // texts that add keys or replace the document's; read-only afterwards,
    // without a lock.
    class LanguageStrings
    {
    public:
        LanguageStrings () { }
        virtual ~LanguageStrings () { }

        // A key the table lacks gives "?KEY?", so a missing text shows on the
        // screen instead of stopping the program. Never inserts.
        wxString operator[] (const std::string& key) const;
        // Whether the table holds the key, without the fallback.
        bool Exists (const std::string& key) const { return Texts.find (key) != Texts.end(); }
        // Rebuilds every entry; may run again.
        void Load ();

    protected:
        std::map<std::string, wxString> Texts;
    };

    // The one table of the process.
    extern LanguageStrings Messages;

    // The embedded English document, byte-order mark included, as stored.
    std::string GetEmbeddedLanguageXml ();
}

#endif
