#ifndef VARNHOLDE_MAIN_XML_XMLNODE_H
#define VARNHOLDE_MAIN_XML_XMLNODE_H

#include <list>
#include <map>

#include <wx/string.h>

namespace Varnholde
{
    struct XmlNode;
    typedef std::list<XmlNode> XmlNodeList;

    // One element of a settings document: copied by value, children and all.
    // The reader fills no ChildNodes; callers build trees for the writer.
    struct XmlNode
    {
        XmlNode () { }
        explicit XmlNode (const wxString& elementName) : ElementName (elementName) { }
        XmlNode (const wxString& elementName, const wxString& text) : Text (text), ElementName (elementName) { }
        XmlNode (const wxString& elementName, const XmlNodeList& childNodes) : ChildNodes (childNodes), ElementName (elementName) { }

        std::map<wxString, wxString> AttributeMap;  // ordered by character code
        XmlNodeList ChildNodes;
        wxString Text;
        wxString ElementName;
    };
}

#endif
