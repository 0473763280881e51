#ifndef VARNHOLDE_MAIN_XML_XMLWRITER_H
#define VARNHOLDE_MAIN_XML_XMLWRITER_H

#include <memory>

#include <wx/mstream.h>
#include <wx/string.h>
#include <wx/txtstrm.h>

#include "main/xml/XmlNode.h"
#include "platform/FilesystemPath.h"

namespace Varnholde
{
    // Writes a settings document: the declaration line and the root element
    // "Varnholde" around the elements given, indented by TABs, UTF-8 with
    // line feeds. The document is collected in memory and reaches the disk
    // only in Close, through a temporary file in the same directory that is
    // synced and then renamed over the target: a crash or a full disk leaves
    // either the old file or the whole new one, never a partial one. A new
    // file gets mode 0600; a replaced one keeps its mode.
    class XmlWriter
    {
    public:
        explicit XmlWriter (const FilePath& path);
        XmlWriter (const XmlWriter&) = delete;
        XmlWriter& operator= (const XmlWriter&) = delete;
        // Closes; a failure is swallowed.
        virtual ~XmlWriter ();

        // Writes the document once; later calls do nothing. SystemException
        // when the file cannot be written.
        void Close ();
        void WriteElement (const XmlNode& xmlNode);
        // One level deeper than the caller's.
        void WriteElements (const XmlNodeList& xmlNodes);

        // "&", "<", ">" and the double quote as entities.
        static wxString EscapeChars (const wxString& text);

    protected:
        // Writes the document into the temporary file and puts it in place.
        void Commit (const wxMemoryOutputStream& document);
        // Closes and removes the temporary file; never throws.
        void DiscardTemporaryFile ();

        int IndentLevel;
        std::unique_ptr<wxMemoryOutputStream> Buffer;
        std::unique_ptr<wxTextOutputStream> TextWriter;
        FilePath TargetFile;
        FilePath TemporaryFile;
        int TemporaryFileHandle;
    };
}

#endif
