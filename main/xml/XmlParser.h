#ifndef VARNHOLDE_MAIN_XML_XMLPARSER_H
#define VARNHOLDE_MAIN_XML_XMLPARSER_H

#include <wx/string.h>

#include "main/xml/XmlNode.h"
#include "platform/FilesystemPath.h"

namespace Varnholde
{
    // A flat reader for the program's own small documents: it finds every
    // element of a name anywhere in the text, with its attributes and its
    // inner text (unescaped, untrimmed, nested markup included). It knows
    // nothing of the document's structure.
    class XmlParser
    {
    public:
        // Reads the whole file as UTF-8; text that is not valid UTF-8 holds
        // no element. SystemException when the file cannot be read.
        explicit XmlParser (const FilePath& path);
        explicit XmlParser (const wxString& text) : SourceText (text) { }
        virtual ~XmlParser () { }

        // In document order. ParameterIncorrect for a start tag of the name
        // without ">" and for a non-empty element without its end tag.
        XmlNodeList GetNodes (const wxString& name) const;

        // "&lt;", "&gt;", "&quot;" and "&amp;"; nothing else is an entity.
        static wxString UnescapeChars (const wxString& text);

    protected:
        wxString SourceText;
    };
}

#endif
