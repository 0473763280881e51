/*
 * Checks the parser that finds elements by name in a text or in a file. The tests cover which
 * elements match, how attributes and text are read and unescaped, how malformed input fails, and
 * how files are decoded as UTF-8. Each test builds a parser from a wxString or a FilePath and
 * calls GetNodes once with the element name it wants.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "main/xml/XmlParser.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        // The function name that IsSourcePositionOf expects to find in the message of a thrown
        // exception.
        const char* const GetNodesName = "Varnholde::XmlParser::GetNodes";

        // Returns the part of the message after its last colon. Two failures are compared by this
        // value to show that each failed at a different check.
        std::string FailingLine (const std::exception& e)
        {
            const std::string message = e.what();
            return message.substr (message.rfind (':') + 1);
        }
    }

    TEST (XmlParserTest, FindsElementsOfTheNameOnlyWithAttributesAndText)
    {
        XmlParser parser (wxString (L"<Varnholde><strings><string lang=\"en\" key=\"A\">one</string></strings>"
            L"<string key=\"B\"/><stringer key=\"C\">x</stringer><string>plain</string></Varnholde>"));
        // Only elements named exactly "string" match, not "strings" or "stringer". They come in
        // document order, and the self-closing one is included.
        XmlNodeList nodes = parser.GetNodes (L"string");
        ASSERT_EQ (3u, nodes.size());

        auto node = nodes.begin();
        EXPECT_EQ (L"string", node->ElementName);
        EXPECT_EQ (L"A", node->AttributeMap[L"key"]);
        EXPECT_EQ (L"en", node->AttributeMap[L"lang"]);
        EXPECT_EQ (L"one", node->Text);
        EXPECT_TRUE (node->ChildNodes.empty());
        ++node;
        EXPECT_EQ (L"B", node->AttributeMap[L"key"]);
        EXPECT_TRUE (node->Text.empty());
        ++node;
        EXPECT_TRUE (node->AttributeMap.empty());
        EXPECT_EQ (L"plain", node->Text);
    }

    TEST (XmlParserTest, ToleratesBlanksAroundTheEqualsSign)
    {
        // Blanks on both sides of "=" and before ">" are accepted.
        XmlNodeList nodes = XmlParser (wxString (L"<config key = \"UseKeyfiles\" >1</config>")).GetNodes (L"config");
        ASSERT_EQ (1u, nodes.size());
        EXPECT_EQ (L"UseKeyfiles", nodes.front().AttributeMap[L"key"]);
        EXPECT_EQ (L"1", nodes.front().Text);
    }

    TEST (XmlParserTest, UnescapesTheFourEntitiesAndNothingElse)
    {
        // Only &lt;, &amp;, &quot; and &gt; are decoded, in a single pass, so &amp;lt; becomes
        // "&lt;" and not "<". &#60; and &apos; stay as written.
        XmlNodeList nodes = XmlParser (wxString (L"<v a=\"&lt;&amp;&quot;&gt;\">&lt;&amp;&quot;&gt; &amp;lt; &#60; &apos;</v>")).GetNodes (L"v");
        ASSERT_EQ (1u, nodes.size());
        EXPECT_EQ (L"<&\">", nodes.front().AttributeMap[L"a"]);
        EXPECT_EQ (L"<&\"> &lt; &#60; &apos;", nodes.front().Text);
    }

    TEST (XmlParserTest, TextIsKeptAsItStandsNestedMarkupIncluded)
    {
        // The text is kept raw, whitespace and nested tags included. A repeated attribute keeps
        // its later value, and an empty value is still present in the map.
        XmlNodeList nodes = XmlParser (wxString (L"<v>\n\t /a b <i>x</i> </v><v a=\"1\" a=\"2\" b=\"\"/>")).GetNodes (L"v");
        ASSERT_EQ (2u, nodes.size());
        EXPECT_EQ (L"\n\t /a b <i>x</i> ", nodes.front().Text);
        EXPECT_EQ (L"2", nodes.back().AttributeMap[L"a"]);    // the later one wins
        EXPECT_EQ (1u, nodes.back().AttributeMap.count (L"b"));
        EXPECT_TRUE (nodes.back().AttributeMap[L"b"].empty());
    }

    TEST (XmlParserTest, NoElementOfTheNameGivesAnEmptyList)
    {
        EXPECT_TRUE (XmlParser (wxString (L"<other>text</other>")).GetNodes (L"v").empty());
        // An empty text gives an empty list, not an error.
        EXPECT_TRUE (XmlParser (wxString()).GetNodes (L"v").empty());
    }

    TEST (XmlParserTest, MalformedElementsFailWithTheirOwnCheck)
    {
        std::string unclosedStart;
        // A start tag with no closing ">" fails inside GetNodes with ParameterIncorrect and an
        // empty subject.
        EXPECT_THROW_EXACTLY (XmlParser (wxString (L"<a/><v key=\"x\"")).GetNodes (L"v"), ParameterIncorrect,
            EXPECT_PRED_FORMAT2 (IsSourcePositionOf, caughtException.what(), GetNodesName);
            EXPECT_TRUE (caughtException.GetSubject().empty());
            unclosedStart = FailingLine (caughtException));

        std::string missingEnd;
        // The first v element is complete; the second has no end tag.
        EXPECT_THROW_EXACTLY (XmlParser (wxString (L"<v>ok</v><v>text")).GetNodes (L"v"), ParameterIncorrect,
            EXPECT_PRED_FORMAT2 (IsSourcePositionOf, caughtException.what(), GetNodesName);
            missingEnd = FailingLine (caughtException));

        EXPECT_NE (unclosedStart, missingEnd);
    }

    TEST (XmlParserTest, ReadsAFileAsUtf8)
    {
        TemporaryDirectory directory;
        struct Case { std::string Name; std::string Bytes; const wchar_t* Text; size_t Nodes; };
        // A leading BOM is skipped. Invalid UTF-8 gives no nodes rather than an exception, reading
        // stops at a NUL byte so only the first element is seen, and an empty file gives no nodes.
        const Case cases[] =
        {
            { "plain", "<v>caf\xC3\xA9 \xE2\x82\xAC</v>", L"caf\u00e9 \u20ac", 1 },
            { "bom", "\xEF\xBB\xBF<v>x</v>", L"x", 1 },
            { "invalid", "<v>\xC3(</v>", nullptr, 0 },
            { "nul", std::string ("<v>a</v>\0<v>b</v>", 17), L"a", 1 },
            { "empty", "", nullptr, 0 }
        };

        for (const Case& c : cases)
        {
            std::ofstream (directory / c.Name, std::ios::binary) << c.Bytes;
            XmlNodeList nodes = XmlParser (FilePath (directory / c.Name)).GetNodes (L"v");
            ASSERT_EQ (c.Nodes, nodes.size()) << c.Name;
            if (c.Text)
            {
                EXPECT_EQ (c.Text, nodes.front().Text) << c.Name;
            }
        }

        // Larger than one read.
        std::string large = "<v>" + std::string (10000, 'x') + "</v>";
        std::ofstream (directory / "large", std::ios::binary) << large;
        // The whole text of 10000 characters is kept across reads.
        EXPECT_EQ (10000u, XmlParser (FilePath (directory / "large")).GetNodes (L"v").front().Text.length());

        // A missing file already fails in the constructor, before GetNodes is called.
        EXPECT_THROW (XmlParser (FilePath (directory / "missing")), SystemException);
    }
}
