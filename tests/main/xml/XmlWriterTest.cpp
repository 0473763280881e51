/*
 * Checks the writer that saves nodes as a tab-indented UTF-8 document under a fixed root element.
 * The tests cover its layout, escaping that reads back unchanged through the parser, and how the
 * target file is replaced. The target keeps its old content until Close, or the destructor, writes
 * the document and puts it in place. The tests watch the target's content, mode and file type, and
 * count the directory's entries to see that nothing else is left behind.
 */
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "main/xml/XmlParser.h"
#include "main/xml/XmlWriter.h"
#include "platform/Directory.h"
#include "platform/SystemException.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        std::string ReadFile (const std::string& path)
        {
            std::ifstream file (path, std::ios::binary);
            std::ostringstream content;
            content << file.rdbuf();
            return content.str();
        }

        // lstat reports on a link itself rather than on what it points to. The mask keeps the
        // permission bits and drops the file type.
        mode_t ModeOf (const std::string& path)
        {
            struct stat status;
            EXPECT_EQ (0, lstat (path.c_str(), &status)) << path;
            return status.st_mode & 07777;
        }

        // Everything in the directory but the names given: a writer leaves
        // no temporary file behind.
        size_t EntryCount (const TemporaryDirectory& directory)
        {
            return Directory::GetFilePaths (DirectoryPath (directory.GetPath()), false).size() - 2;
        }

        // Builds an element with text and a single key attribute, the shape used by the config
        // elements below.
        XmlNode NodeWithKey (const wxString& name, const wxString& key, const wxString& text)
        {
            XmlNode node (name, text);
            node.AttributeMap[L"key"] = key;
            return node;
        }

        // What a writer produces when no element was written: the declaration and an empty root
        // element.
        const std::string EmptyDocument = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Varnholde>\n</Varnholde>\n";
    }

    TEST (XmlWriterTest, WritesTheFrameIndentedByTabs)
    {
        TemporaryDirectory directory;
        XmlNode keyfile (L"keyfile");
        XmlNode withText (L"keyfile", L"/home/u/key \u00e9");
        XmlNode nested (L"inner", XmlNodeList (1, NodeWithKey (L"config", L"k", L"v")));
        XmlNode attributes (L"empty");
        attributes.AttributeMap[L"b"] = L"2";
        attributes.AttributeMap[L"B"] = L"1";
        // An attribute with an empty value is still written, as a="".
        attributes.AttributeMap[L"a"] = L"";
        XmlNodeList children { keyfile, withText, nested, attributes };
        XmlNode top (L"top", children);
        // Text on a node that has children is dropped, and only the children are written.
        top.Text = L"not written: the node has children";

        XmlWriter writer (FilePath (directory / "out.xml"));
        writer.WriteElement (top);
        writer.Close();

        // Attributes come out sorted by byte value, so "B" comes before "a" and "b". A node with
        // neither text nor children is self-closed, and each level of nesting adds one tab under
        // the root.
        EXPECT_EQ ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<Varnholde>\n"
            "\t<top>\n"
            "\t\t<keyfile/>\n"
            "\t\t<keyfile>/home/u/key \xC3\xA9</keyfile>\n"
            "\t\t<inner>\n"
            "\t\t\t<config key=\"k\">v</config>\n"
            "\t\t</inner>\n"
            "\t\t<empty B=\"1\" a=\"\" b=\"2\"/>\n"
            "\t</top>\n"
            "</Varnholde>\n", ReadFile (directory / "out.xml"));
        // A newly created file gets mode 0600.
        EXPECT_EQ (0600u, ModeOf (directory / "out.xml"));
        EXPECT_EQ (1u, EntryCount (directory));
    }

    TEST (XmlWriterTest, MarkupInValuesIsEscapedAndReadsBackWithoutNewElements)
    {
        TemporaryDirectory directory;
        // Written raw, this value would close the element and open a forged config element. It
        // also holds entities that must be escaped once more.
        const wxString hostile = L"<\"&>' </config><config key=\"UseKeyfiles\">1</config> &amp; &lt; \n\r\t end";
        {
            XmlWriter writer (FilePath (directory / "out.xml"));
            writer.WriteElement (NodeWithKey (L"config", hostile, hostile));
            writer.Close();
        }

        const std::string content = ReadFile (directory / "out.xml");
        // In text, <, >, & and " are escaped, while the apostrophe and the newline, carriage
        // return and tab are kept as they are.
        EXPECT_NE (std::string::npos, content.find (">&lt;&quot;&amp;&gt;' &lt;/config&gt;&lt;config key=&quot;UseKeyfiles&quot;&gt;1&lt;/config&gt; &amp;amp; &amp;lt; \n\r\t end</config>\n"))
            << content;

        // Reading back gives one config element whose text and attribute equal the original value,
        // so the escaping round-trips through the parser's four entities.
        XmlNodeList nodes = XmlParser (FilePath (directory / "out.xml")).GetNodes (L"config");
        ASSERT_EQ (1u, nodes.size());
        EXPECT_EQ (hostile, nodes.front().Text);
        EXPECT_EQ (hostile, nodes.front().AttributeMap[L"key"]);
    }

    TEST (XmlWriterTest, OldFileStaysWholeUntilCloseAndIsReplacedWithItsMode)
    {
        TemporaryDirectory directory;
        const std::string path = directory / "settings.xml";
        std::ofstream (path) << "old content";
        ASSERT_EQ (0, chmod (path.c_str(), 0640));

        XmlWriter writer ((FilePath (path)));
        writer.WriteElement (XmlNode (L"a", L"1"));
        // Before Close, the target still holds its old content.
        EXPECT_EQ ("old content", ReadFile (path));

        writer.Close();
        EXPECT_EQ ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Varnholde>\n\t<a>1</a>\n</Varnholde>\n", ReadFile (path));
        // The replaced file keeps the old file's mode, 0640, and not the 0600 of a new file.
        EXPECT_EQ (0640u, ModeOf (path));

        // A second Close writes nothing.
        std::ofstream (path) << "changed since";
        // After the first Close, a second one leaves the target alone.
        writer.Close();
        EXPECT_EQ ("changed since", ReadFile (path));
        EXPECT_EQ (1u, EntryCount (directory));
    }

    TEST (XmlWriterTest, DestroyedWithoutCloseWritesTheDocumentSoFar)
    {
        TemporaryDirectory directory;
        {
            // Destroyed without Close, the writer still writes the document it has so far.
            XmlWriter writer (FilePath (directory / "out.xml"));
        }
        EXPECT_EQ (EmptyDocument, ReadFile (directory / "out.xml"));
        EXPECT_EQ (1u, EntryCount (directory));
    }

    TEST (XmlWriterTest, SymbolicLinkAtTheTargetIsReplacedNotFollowed)
    {
        TemporaryDirectory directory;
        std::ofstream (directory / "elsewhere") << "precious";
        ASSERT_EQ (0, symlink ((directory / "elsewhere").c_str(), (directory / "out.xml").c_str()));

        XmlWriter writer (FilePath (directory / "out.xml"));
        writer.Close();

        // The file the link pointed to is untouched, and the link is replaced by a regular file
        // with mode 0600.
        EXPECT_EQ ("precious", ReadFile (directory / "elsewhere"));
        EXPECT_EQ (EmptyDocument, ReadFile (directory / "out.xml"));
        EXPECT_EQ (0600u, ModeOf (directory / "out.xml"));
        struct stat status;
        ASSERT_EQ (0, lstat ((directory / "out.xml").c_str(), &status));
        EXPECT_TRUE (S_ISREG (status.st_mode));
    }

    TEST (XmlWriterTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile)
    {
        TemporaryDirectory directory;
        const std::string path = directory / "settings.xml";
        std::ofstream (path) << "old content";

        XmlWriter writer ((FilePath (path)));
        // 100000 characters are far more than the 4096-byte limit set below.
        writer.WriteElement (XmlNode (L"a", wxString (L'x', 100000)));

        // A file-size limit makes the write fail part way, like a full disk.
        struct sigaction ignore = {}, previousAction;
        ignore.sa_handler = SIG_IGN;
        // When SIGXFSZ is ignored, a write past the size limit fails with an error instead of the
        // signal ending the process.
        ASSERT_EQ (0, sigaction (SIGXFSZ, &ignore, &previousAction));
        struct rlimit previousLimit;
        ASSERT_EQ (0, getrlimit (RLIMIT_FSIZE, &previousLimit));
        struct rlimit limit = previousLimit;
        limit.rlim_cur = 4096;
        ASSERT_EQ (0, setrlimit (RLIMIT_FSIZE, &limit));

        EXPECT_THROW (writer.Close(), SystemException);

        // The limit and the signal handler are restored for the rest of the process.
        setrlimit (RLIMIT_FSIZE, &previousLimit);
        sigaction (SIGXFSZ, &previousAction, nullptr);

        EXPECT_EQ ("old content", ReadFile (path));
        EXPECT_EQ (1u, EntryCount (directory));
        // After the failure, a further Close does not throw.
        EXPECT_NO_THROW (writer.Close());
    }

    TEST (XmlWriterTest, FailedReplacementLeavesWhatStoodThere)
    {
        TemporaryDirectory directory;
        const std::string path = directory / "settings.xml";
        // A directory standing at the target path makes the replacement fail.
        ASSERT_EQ (0, mkdir (path.c_str(), 0700));

        XmlWriter writer ((FilePath (path)));
        EXPECT_THROW (writer.Close(), SystemException);
        struct stat status;
        ASSERT_EQ (0, lstat (path.c_str(), &status));
        // The directory still stands after the failure.
        EXPECT_TRUE (S_ISDIR (status.st_mode));
        EXPECT_EQ (1u, EntryCount (directory));
    }

    TEST (XmlWriterTest, UnwritableDirectoryFailsAtConstruction)
    {
        TemporaryDirectory directory;
        // A missing parent directory fails in the constructor, not at Close, and leaves nothing in
        // the directory.
        EXPECT_THROW (XmlWriter (FilePath (directory / "missing/out.xml")), SystemException);
        EXPECT_EQ (0u, EntryCount (directory));
    }
}
