/*
 * Builds the process-wide table of user-visible texts and looks texts up by key. Load parses the
 * embedded English XML document and stores the text of each "string" element, then of each
 * "control" element, under its key attribute. It then writes the built-in texts over these, each
 * passed through wxGetTranslation. Later writes replace earlier ones, so a control entry wins over
 * a string entry with the same key and a built-in text wins over both. Lookups through operator[]
 * never change the table.
 */
#include "main/texts/LanguageStrings.h"

#include <wx/intl.h>

#include "main/xml/XmlParser.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    // The single table read through Messages[...]. It is empty until Load runs, so until then
    // every lookup gives the ?KEY? fallback.
    LanguageStrings Messages;

    namespace
    {
        struct BuiltInText
        {
            // The key Load stores the text under, in the narrow form Texts uses.
            const char* Key;
            // The English text, which wxGetTranslation uses as its message id: a loaded catalog
            // can replace it, and without one it is used as is.
            const wchar_t* Text;
        };

        // Keys that exist only here, and texts that replace the document's
        // (whose own versions carry printf markers where these have numbered
        // placeholders). Set in this order, after the document.
        const BuiltInText BuiltInTexts[] =
        {
            { "EXCEPTION_OCCURRED", L"Exception occurred" },
            { "MOUNT", L"Mount" },
            { "MOUNT_POINT", L"Mount Directory" },
            { "NO", L"No" },
            { "NO_VOLUMES_MOUNTED", L"No volumes mounted." },
            { "OPEN_NEW_VOLUME", L"Specify a New Varnholde Volume" },
            { "PARAMETER_INCORRECT", L"Parameter incorrect" },
            { "SELECT_KEYFILES", L"Select Keyfiles" },
            { "START_VRN", L"Start Varnholde" },
            { "VOLUME_ALREADY_MOUNTED", L"The volume \"{0}\" is already mounted." },
            { "UNKNOWN_OPTION", L"Unknown option" },
            { "VOLUME_LOCATION", L"Volume Location" },
            { "YES", L"Yes" },
            { "VOLUME_HOST_IN_USE", L"WARNING: The host file/device \"{0}\" is already in use!\n\nIgnoring this can cause undesired results including system instability. All applications that might be using the host file/device should be closed before mounting the volume.\n\nContinue mounting?" },
            { "VIRTUAL_DEVICE", L"Virtual Device" },
            { "CONFIRM_BACKGROUND_TASK_DISABLED", L"WARNING: If the Varnholde Background Task is disabled, the following functions, depending on the platform, will be disabled whenever you exit Varnholde:\n\n1) Auto-dismount (e.g., upon logoff, time-out, etc.)\n2) Notifications (e.g., when damage to hidden volume is prevented)\n3) Tray icon\n\nNote: You may shut down the Background Task anytime by right-clicking the Varnholde tray icon and selecting 'Exit'.\n\nAre you sure you want to disable the Varnholde Background Task?" },
            { "CONFIRM_EXIT", L"WARNING: If Varnholde exits now, the following functions, depending on the platform, will be disabled:\n\n1) Auto-dismount (e.g., upon logoff, time-out, etc.)\n2) Notifications (e.g., when damage to hidden volume is prevented)\n3) Tray icon\n\nNote: If you do not wish Varnholde to continue running in background after you close its window, disable the Background Task in the Preferences.\n\nAre you sure you want Varnholde to exit?" },
            { "DAMAGE_TO_HIDDEN_VOLUME_PREVENTED", L"WARNING: Data were attempted to be saved to the hidden volume area of the volume \"{0}\"!\n\nVarnholde prevented these data from being saved in order to protect the hidden volume. This may have caused filesystem corruption on the outer volume, and the programs that wrote the data may have reported a write error (\"Input/output error\", \"Read-only file system\", etc.). The entire volume (both the outer and the hidden part) was write-protected from then until this dismount.\n\nThe volume is dismounted now. Mount the outer volume again only with --protect-hidden=yes, and check its filesystem before you rely on it." },
            { "ENTER_PASSWORD", L"Enter password" },
            { "ENTER_PASSWORD_FOR", L"Enter password for \"{0}\"" },
            { "ENTER_VRN_VOL_PASSWORD", L"Enter Varnholde Volume Password" },
            { "SELECT_KEYFILE_PATH", L"Select Keyfile Search Path" },
            { "MORE_INFO_ABOUT", L"More information on {0}" },
            { "TWO_LAYER_CASCADE_HELP", L"Two ciphers in a cascade operating in XTS mode. Each block is first encrypted with {0} ({1}-bit key) and then with {2} ({3}-bit key). Each cipher uses its own key. All keys are mutually independent." },
            { "THREE_LAYER_CASCADE_HELP", L"Three ciphers in a cascade operating in XTS mode. Each block is first encrypted with {0} ({1}-bit key), then with {2} ({3}-bit key), and finally with {4} ({5}-bit key). Each cipher uses its own key. All keys are mutually independent." },
            { "CHECKING_FS", L"Checking the file system on the Varnholde volume mounted as {0}..." },
            { "REPAIRING_FS", L"Attempting to repair the file system on the Varnholde volume mounted as {0}..." },
            { "UNMOUNT_LOCK_FAILED", L"Volume \"{0}\" contains files or folders being used by applications or system.\n\nForce dismount?" },
            { "VOLUME_SIZE_HELP", L"Please specify the size of the container to create. Note that the minimum possible size of a volume is 292 KB." },
            { "ENCRYPTION_MODE_NOT_SUPPORTED_BY_KERNEL", L"The volume you have mounted uses a mode of operation that is not supported by the Linux kernel. You may experience slow performance when using this volume. To achieve full performance, you should move the data from this volume to a new volume created by Varnholde 5.0 or later." }
        };
    }

    wxString LanguageStrings::operator[] (const std::string& key) const
    {
        // Uses find rather than Texts[key], so a missing key is not inserted and the method can
        // stay const.
        auto entry = Texts.find (key);
        if (entry != Texts.end())
            return entry->second;

        // For example, after Load the key "MOUNT" gives "Mount", while an absent "FOO" gives
        // "?FOO?".
        return wxString (L"?") + StringConverter::ToWide (key) + L"?";
    }

    void LanguageStrings::Load ()
    {
        const std::string document = GetEmbeddedLanguageXml();
        // The stored bytes are decoded as UTF-8 before parsing.
        XmlParser parser (wxString::FromUTF8 (document.data(), document.size()));

        // The two element names are read in this order, so a control text replaces a string text
        // stored under the same key.
        for (const char* elementName : { "string", "control" })
        {
            for (const XmlNode& node : parser.GetNodes (elementName))
            {
                // The document keeps a line break as the two characters "\n".
                wxString text = node.Text;
                // Replace changes every occurrence, so each backslash-n pair in a text becomes its
                // own line break.
                text.Replace (L"\\n", L"\n");

                auto key = node.AttributeMap.find (L"key");
                // An element that lacks the key attribute is not skipped; its text is stored under
                // the key a default wxString converts to.
                const wxString keyText = key != node.AttributeMap.end() ? key->second : wxString();
                // The wide key is converted to the narrow std::string that operator[] and Exists
                // search with. If a key repeats, the last text stored for it is kept.
                Texts[StringConverter::ToSingle (keyText.ToStdWstring())] = text;
            }
        }

        // The built-in texts go last so they replace document texts with the same key. Their
        // {0}-style placeholders are the form StringFormatter expects.
        for (const BuiltInText& builtIn : BuiltInTexts)
            Texts[builtIn.Key] = wxGetTranslation (builtIn.Text);
    }
}
