/*
 * Checks the program's message table against a text data file in the source tree and against the
 * program's own code. Every text the data file lists must come back from the table byte for byte,
 * either from the embedded language document or from a built-in table. ReadExpectedTexts parses
 * the data file's two line forms into keys and decoded texts, and the fixture loads the table once
 * per suite. Other tests scan the .cpp files under main for looked-up keys, check the fallback for
 * an unknown key, reload the table and check the embedded XML document's layout line by line.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "main/texts/LanguageStrings.h"
#include "main/xml/XmlParser.h"

namespace Varnholde
{
    namespace
    {
        // A text between the outer double quotes of the data file: "\n" a
        // line feed, "\r" a carriage return, "\"" a double quote, everything
        // else literal (so "\\" stays two backslashes).
        wxString DecodeQuoted (const std::string& quoted)
        {
            // Only the three escapes are decoded. A backslash before any other character, or at
            // the very end, is copied as it is; for example, backslash followed by n between a and
            // b gives a, a line feed, b. The bytes are read as UTF-8.
            std::string text;
            for (size_t i = 0; i < quoted.size(); ++i)
            {
                if (quoted[i] == '\\' && i + 1 < quoted.size() && std::string ("nr\"").find (quoted[i + 1]) != std::string::npos)
                {
                    ++i;
                    text += quoted[i] == 'n' ? '\n' : (quoted[i] == 'r' ? '\r' : '"');
                }
                else
                {
                    text += quoted[i];
                }
            }
            return wxString::FromUTF8 (text.data(), text.size());
        }

        struct ExpectedTexts
        {
            // Keys whose text the data file gives in a list line.
            std::map<std::string, wxString> DocumentTexts;
            // Keys the list marks only as built-in, each of which needs a row in the table
            // section.
            std::set<std::string> BuiltInKeysListed;
            // Keys with their texts from the data file's table rows.
            std::map<std::string, wxString> BuiltInTexts;
        };

        bool IsKey (const std::string& text)
        {
            // Non-empty and made only of capital letters, digits and underscores: "PASSWORD_WRONG"
            // passes, "Password" does not.
            return !text.empty() && text.find_first_not_of ("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
        }

        // The text of `line` between `prefix` and `suffix`, when it has both.
        bool Between (const std::string& line, const std::string& prefix, const std::string& suffix, std::string& inner)
        {
            // The length check keeps the prefix and suffix from overlapping. With prefix "ab" and
            // suffix "ba", the line "aba" is refused because its 3 characters are fewer than 4.
            if (line.size() < prefix.size() + suffix.size() || line.compare (0, prefix.size(), prefix) != 0
                || line.compare (line.size() - suffix.size(), suffix.size(), suffix) != 0)
            {
                return false;
            }
            inner = line.substr (prefix.size(), line.size() - prefix.size() - suffix.size());
            return true;
        }

        ExpectedTexts ReadExpectedTexts ()
        {
            // When the variable is unset, the failure is recorded and the path falls back to the
            // current directory, so the test goes on and also reports the file it could not read.
            const char* sourceDirectory = std::getenv ("VARNHOLDE_SOURCE_DIR");
            EXPECT_NE (nullptr, sourceDirectory);
            std::ifstream file (std::string (sourceDirectory ? sourceDirectory : ".") + "/tests/main/texts/data/LanguageStringsTexts.txt");
            EXPECT_TRUE (file.good());

            ExpectedTexts expected;
            std::string line;
            while (std::getline (file, line))
            {
                // "- `KEY`: "text"", "- `KEY`: built-in." or "| n | `KEY` | "text" |"
                std::string inner;
                // A list line's key starts at index 3, just after "- `", and ends at the next
                // backtick.
                const size_t keyEnd = line.find ('`', 3);
                if (Between (line, "- `", "", inner) && keyEnd != std::string::npos && IsKey (line.substr (3, keyEnd - 3)))
                {
                    const std::string key = line.substr (3, keyEnd - 3);
                    const std::string rest = line.substr (keyEnd + 1);
                    // What follows the closing backtick decides the kind: ": built-in." only lists
                    // the key, while a quoted text after ": " is a document text.
                    if (rest == ": built-in.")
                        expected.BuiltInKeysListed.insert (key);
                    else if (Between (rest, ": \"", "\"", inner))
                        expected.DocumentTexts[key] = DecodeQuoted (inner);
                    else
                        ADD_FAILURE() << "unreadable line: " << line;
                }
                else if (Between (line, "| ", "\" |", inner))
                {
                    // For "| 3 | `KEY` | "text" |", Between leaves inner as 3 | `KEY` | "text.
                    // keyStart is 1, so the key starts at index 5 and ends at textStart, 8, giving
                    // KEY; the text starts at 13.
                    const size_t keyStart = inner.find (" | `");
                    const size_t textStart = inner.find ("` | \"");
                    if (keyStart == std::string::npos || textStart == std::string::npos)
                    {
                        ADD_FAILURE() << "unreadable row: " << line;
                        continue;
                    }
                    const std::string key = inner.substr (keyStart + 4, textStart - keyStart - 4);
                    EXPECT_TRUE (IsKey (key)) << line;
                    expected.BuiltInTexts[key] = DecodeQuoted (inner.substr (textStart + 5));
                }
                else
                {
                    // Any other line must be empty or a comment that starts with #.
                    EXPECT_TRUE (line.empty() || line[0] == '#') << "unreadable line: " << line;
                }
            }
            return expected;
        }

        class LanguageStringsTest : public ::testing::Test
        {
        protected:
            static void SetUpTestSuite ()
            {
                Messages.Load();
            }
        };
    }

    TEST_F (LanguageStringsTest, EveryTextTheProgramLooksUpByteForByte)
    {
        const ExpectedTexts expected = ReadExpectedTexts();
        // The fixed counts guard the data file itself, because a line that failed to parse would
        // lower them.
        ASSERT_EQ (95u, expected.DocumentTexts.size());
        ASSERT_EQ (14u, expected.BuiltInKeysListed.size());
        ASSERT_EQ (30u, expected.BuiltInTexts.size());

        for (const auto& entry : expected.DocumentTexts)
        {
            EXPECT_TRUE (Messages.Exists (entry.first)) << entry.first;
            EXPECT_EQ (entry.second.utf8_string(), Messages[entry.first].utf8_string()) << entry.first;
            // No key may be both a document text and a built-in one.
            EXPECT_EQ (0u, expected.BuiltInTexts.count (entry.first)) << entry.first << " is a document text and a built-in one";
        }

        for (const std::string& key : expected.BuiltInKeysListed)
            EXPECT_EQ (1u, expected.BuiltInTexts.count (key)) << key << " is listed as built-in but has no built-in text";

        for (const auto& entry : expected.BuiltInTexts)
            EXPECT_EQ (entry.second.utf8_string(), Messages[entry.first].utf8_string()) << entry.first;
    }

    // A key written in the program's code and missing from the table would
    // show as the key between question marks: every one has a text, from
    // the document or the built-in table.
    TEST_F (LanguageStringsTest, EveryKeyTheCodeLooksUpHasAText)
    {
        const char* sourceDirectory = std::getenv ("VARNHOLDE_SOURCE_DIR");
        ASSERT_NE (nullptr, sourceDirectory);

        // Messages["KEY"], ShowInfo ("KEY"), Key ("KEY") and the like.
        const std::regex lookUp ("(Messages\\[|Show(Info|Warning|Error) \\(|Key \\(|FormatWithVolumePath \\()\"([A-Z][A-Z0-9_]+)\"");
        std::set<std::string> keys;
        // Only .cpp files under main are searched.
        for (const auto& entry : std::filesystem::recursive_directory_iterator (std::string (sourceDirectory) + "/main"))
        {
            if (entry.path().extension() != ".cpp")
                continue;
            std::ifstream file (entry.path());
            std::ostringstream code;
            code << file.rdbuf();
            const std::string text = code.str();
            // Group 3 is the key: a capital letter followed by capitals, digits or underscores, in
            // quotes right after one of the look-up forms. For example, ShowError
            // ("PASSWORD_WRONG") yields PASSWORD_WRONG; keys built at run time do not match.
            for (std::sregex_iterator match (text.begin(), text.end(), lookUp); match != std::sregex_iterator(); ++match)
                keys.insert ((*match)[3]);
        }

        // More than 50 keys must be found, so a pattern that stopped matching cannot pass by
        // checking nothing.
        EXPECT_GT (keys.size(), 50u) << "the code's look-ups were not found";
        for (const std::string& key : keys)
            EXPECT_TRUE (Messages.Exists (key)) << key << " is looked up but has no text";
    }

    // The table returns a {0} text for UNMOUNT_LOCK_FAILED, and every listed key is still in the
    // document, so these built-in texts override existing document entries.
    TEST_F (LanguageStringsTest, BuiltInTextsReplaceTheDocumentsOwn)
    {
        // The document's version carries a printf marker.
        EXPECT_EQ (L"Volume \"{0}\" contains files or folders being used by applications or system.\n\nForce dismount?",
            Messages["UNMOUNT_LOCK_FAILED"]);

        // The embedded document is parsed apart from the table to collect the keys of its string
        // elements.
        const std::string document = GetEmbeddedLanguageXml();
        XmlParser parser (wxString::FromUTF8 (document.data(), document.size()));
        std::set<wxString> documentKeys;
        for (const XmlNode& node : parser.GetNodes (L"string"))
            documentKeys.insert (node.AttributeMap.at (L"key"));

        for (const wchar_t* key : { L"CONFIRM_EXIT", L"ENTER_PASSWORD_FOR", L"SELECT_KEYFILE_PATH", L"MORE_INFO_ABOUT",
            L"TWO_LAYER_CASCADE_HELP", L"THREE_LAYER_CASCADE_HELP", L"CHECKING_FS", L"REPAIRING_FS", L"UNMOUNT_LOCK_FAILED",
            L"CONFIRM_BACKGROUND_TASK_DISABLED", L"DAMAGE_TO_HIDDEN_VOLUME_PREVENTED" })
        {
            EXPECT_EQ (1u, documentKeys.count (key)) << key;
        }
    }

    TEST_F (LanguageStringsTest, MissingKeyShowsBetweenQuestionMarks)
    {
        // An unknown key comes back between question marks, and the lookup does not add it: Exists
        // stays false and a second lookup gives the same text.
        EXPECT_EQ (L"?NO_SUCH_KEY?", Messages["NO_SUCH_KEY"]);
        EXPECT_FALSE (Messages.Exists ("NO_SUCH_KEY"));
        EXPECT_EQ (L"?NO_SUCH_KEY?", Messages["NO_SUCH_KEY"]);   // the lookup added nothing

        // The table can be asked whether a token error has a text of its own.
        EXPECT_TRUE (Messages.Exists ("CKR_PIN_INCORRECT"));
        // Exists reports whether a token error key has a text of its own.
        EXPECT_FALSE (Messages.Exists ("CKR_GENERAL_ERROR"));
    }

    TEST_F (LanguageStringsTest, EveryKeyBetweenQuestionMarksBeforeLoading)
    {
        // A table that was never loaded answers every key in the question-mark form and reports
        // none as existing.
        LanguageStrings unloaded;
        EXPECT_EQ (L"?PASSWORD_WRONG?", unloaded["PASSWORD_WRONG"]);
        EXPECT_EQ (L"?UNKNOWN_OPTION?", unloaded["UNKNOWN_OPTION"]);
        EXPECT_FALSE (unloaded.Exists ("PASSWORD_WRONG"));
    }

    TEST_F (LanguageStringsTest, LoadingAgainRebuildsTheSameTable)
    {
        const ExpectedTexts expected = ReadExpectedTexts();
        // A second load after the suite's own must give the same built-in and document texts.
        Messages.Load();
        for (const auto& entry : expected.BuiltInTexts)
            EXPECT_EQ (entry.second, Messages[entry.first]) << entry.first;
        EXPECT_EQ (expected.DocumentTexts.at ("PASSWORD_WRONG"), Messages["PASSWORD_WRONG"]);
    }

    TEST_F (LanguageStringsTest, DocumentLayout)
    {
        const std::string document = GetEmbeddedLanguageXml();
        // The document must start with exactly this prefix, XML declaration and root element, and
        // must contain no NUL byte.
        ASSERT_EQ (0u, document.find ("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Varnholde>"));
        EXPECT_EQ (std::string::npos, document.find ('\0'));

        XmlParser parser (wxString::FromUTF8 (document.data(), document.size()));
        ASSERT_EQ (1u, parser.GetNodes (L"localization").size());
        ASSERT_EQ (1u, parser.GetNodes (L"language").size());
        const XmlNode language = parser.GetNodes (L"language").front();
        EXPECT_EQ (L"en", language.AttributeMap.at (L"langid"));
        EXPECT_EQ (L"English", language.AttributeMap.at (L"name"));
        EXPECT_EQ (L"English", language.AttributeMap.at (L"en-name"));
        EXPECT_EQ (4u, parser.GetNodes (L"font").size());
        EXPECT_EQ (1u, parser.GetNodes (L"xs:schema").size());

        // Each text element on a line of its own, with exactly the attributes
        // lang="en" and key, and no key twice across both kinds.
        std::set<wxString> keys;
        size_t elements = 0;
        for (const wchar_t* name : { L"string", L"control" })
        {
            for (const XmlNode& node : parser.GetNodes (name))
            {
                ++elements;
                // Each text element carries exactly two attributes, lang="en" and key. One set
                // shared by both element names catches a key used twice, and no text may span a
                // line.
                EXPECT_EQ (2u, node.AttributeMap.size());
                EXPECT_EQ (L"en", node.AttributeMap.at (L"lang"));
                EXPECT_TRUE (keys.insert (node.AttributeMap.at (L"key")).second) << node.AttributeMap.at (L"key");
                EXPECT_FALSE (node.Text.Contains (L"\n")) << node.AttributeMap.at (L"key");
            }
        }

        // A second pass over the raw text: each line holding "<string " or "<control " must be one
        // whole element, indented only by tabs, with lang before key and closed on the same line.
        // The count of such lines must equal the parsed elements, so no element is split across
        // lines or shares one.
        size_t lines = 0;
        size_t start = 0;
        while (start < document.size())
        {
            size_t end = document.find ('\n', start);
            // When no further line end exists, end is npos and substr takes the rest of the
            // document.
            const std::string line = document.substr (start, end - start);
            // Leading tabs are skipped; on a line of only tabs find_first_not_of gives npos, which
            // min turns into the line size, leaving an empty element.
            const std::string element = line.substr (std::min (line.find_first_not_of ('\t'), line.size()));
            for (const char* elementName : { "string", "control" })
            {
                const std::string name = elementName;
                if (line.find ("<" + name + " ") == std::string::npos)
                    continue;
                ++lines;
                std::string inner;
                const bool framed = Between (element, "<" + name + " lang=\"en\" key=\"", "</" + name + ">", inner);
                // The key is the part of inner before the closing quote and > of the start tag.
                EXPECT_TRUE (framed && IsKey (inner.substr (0, inner.find ("\">")))) << line;
            }
            // The last line, which has no line end, ends the loop by moving start to the
            // document's size.
            start = end == std::string::npos ? document.size() : end + 1;
        }
        EXPECT_EQ (elements, lines);
    }
}
