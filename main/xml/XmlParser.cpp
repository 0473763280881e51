/*
 * Reads a settings document into one wide string, then answers each GetNodes call by scanning that
 * string again for start tags of the requested name. Each match becomes an XmlNode with the name,
 * the attributes split at double quotes, and the unescaped text up to the next end tag of that
 * name. No ChildNodes are filled. UnescapeChars serves both attribute values and inner text.
 */
#include "main/xml/XmlParser.h"

#include <vector>

#include <wx/tokenzr.h>

#include "platform/Buffer.h"
#include "platform/File.h"
#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    XmlParser::XmlParser (const FilePath& path)
    {
        File file;
        file.Open (path, File::FileOpenMode::ExistingReadOnly);

        std::vector<char> content;
        // Reads in 4096-byte pieces until Read returns zero, appending only the bytes actually
        // read, so a short last piece adds no stale bytes.
        Buffer chunk (4096);
        uint64 length;
        while ((length = file.Read (chunk)) != 0)
            content.insert (content.end(), chunk.GetData(), chunk.GetData() + length);
        file.Close();

        // Decoding ends at a zero byte; invalid UTF-8 gives an empty text.
        size_t textLength = 0;
        // Example: the bytes "ab", zero, "cd" give textLength 2, so only "ab" is decoded.
        while (textLength < content.size() && content[textLength] != 0)
            ++textLength;
        SourceText = wxString::FromUTF8 (content.data(), textLength);
    }

    XmlNodeList XmlParser::GetNodes (const wxString& name) const
    {
        XmlNodeList nodes;
        const wxString startTag = L"<" + name;
        const wxString endTag = L"</" + name + L">";

        size_t position = 0;
        // The search resumes at the end of the last match, so a start tag lying inside a matched
        // element's text is not reported again.
        while ((position = SourceText.find (startTag, position)) != wxString::npos)
        {
            const size_t tagStart = position + 1;
            const size_t tagEnd = SourceText.find (L'>', position);
            if (tagEnd == wxString::npos)
                throw ParameterIncorrect (SRC_POS);

            const wxString tag = SourceText.substr (tagStart, tagEnd - tagStart);
            position = tagEnd;

            // An element whose name only begins with the one searched for.
            if (tag.length() > name.length() && tag[name.length()] != L' ' && tag[name.length()] != L'/')
                continue;

            XmlNode node (name);
            const wxString attributes = tag.substr (name.length());

            // Empty tokens are kept, so tokens alternate between name and value: ' a="1" b=""'
            // yields ' a=', '1', ' b=', '' and a final ''. Stripping spaces and '=' turns ' a='
            // into 'a'. The trailing empty token, or a lone '/' of a self-closing tag, has no
            // value token after it and is skipped.
            wxStringTokenizer tokenizer (attributes, L"\"", wxTOKEN_RET_EMPTY_ALL);
            while (tokenizer.HasMoreTokens())
            {
                wxString attributeName = tokenizer.GetNextToken();
                attributeName.Replace (L" ", L"");
                attributeName.Replace (L"=", L"");
                if (attributeName.empty() || !tokenizer.HasMoreTokens())
                    continue;

                node.AttributeMap[attributeName] = UnescapeChars (tokenizer.GetNextToken());
            }

            // A self-closing tag keeps an empty Text, and the search continues right after its
            // '>'.
            if (!attributes.EndsWith (L"/"))
            {
                const size_t endTagPosition = SourceText.find (endTag, tagEnd + 1);
                if (endTagPosition == wxString::npos)
                    throw ParameterIncorrect (SRC_POS);

                node.Text = UnescapeChars (SourceText.substr (tagEnd + 1, endTagPosition - tagEnd - 1));
                // Moving past the end tag keeps this element's own end tag from being searched
                // again.
                position = endTagPosition;
            }

            nodes.push_back (node);
        }

        return nodes;
    }

    wxString XmlParser::UnescapeChars (const wxString& text)
    {
        // "&amp;" last, so that an escaped entity ("&amp;lt;") stays literal.
        wxString unescaped = text;
        unescaped.Replace (L"&lt;", L"<");
        unescaped.Replace (L"&gt;", L">");
        unescaped.Replace (L"&quot;", L"\"");
        unescaped.Replace (L"&amp;", L"&");
        return unescaped;
    }
}
