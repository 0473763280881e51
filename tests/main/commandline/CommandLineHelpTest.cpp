// The help text held against the table of options: every entry the parser
// reads has its heading in the help, with its short name and the form of
// its value, and the help names no entry the parser does not read.

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "main/commandline/CommandLineInterface.h"
#include "main/commandline/CommandLineOptions.h"
#include "platform/StringConverter.h"

using namespace Varnholde;

namespace
{
    // "-c, --create[=VOLUME_PATH]" as short name "c" and value form "[=".
    struct Heading
    {
        std::string ShortName;
        std::string ValueForm;

        bool operator== (const Heading& other) const { return ShortName == other.ShortName && ValueForm == other.ValueForm; }
    };

    std::ostream& operator<< (std::ostream& stream, const Heading& heading)
    {
        return stream << "short \"" << heading.ShortName << "\", value \"" << heading.ValueForm << "\"";
    }

    std::map<std::string, Heading> HeadingsOfHelp ()
    {
        const std::regex headingPattern ("^(?:-(\\w), )?--([a-z-]+)(\\[=|=)?(.*)$");
        std::map<std::string, Heading> headings;
        std::istringstream help (CommandLineInterface::GetHelpText());
        std::string line;
        while (std::getline (help, line))
        {
            std::smatch match;
            if (line.compare (0, 1, "-") == 0 && std::regex_match (line, match, headingPattern))
                headings[match[2]] = Heading { match[1], match[3] };
        }
        return headings;
    }

    std::map<std::string, Heading> HeadingsOfTable ()
    {
        std::map<std::string, Heading> headings;
        for (const CommandLineOption& option : GetCommandLineOptions())
        {
            const char* valueForm = option.TakesAttachedParameter() ? "[=" : option.Kind == CommandLineOption::Option ? "=" : "";
            headings[StringConverter::ToSingle (std::wstring (option.LongName))] =
                Heading { StringConverter::ToSingle (std::wstring (option.ShortName)), valueForm };
        }
        return headings;
    }
}

TEST (CommandLineHelpTest, HelpHasAHeadingForEachEntryOfTheTableAndNoOther)
{
    const std::map<std::string, Heading> help = HeadingsOfHelp();
    const std::map<std::string, Heading> table = HeadingsOfTable();

    for (const auto& entry : table)
    {
        const auto heading = help.find (entry.first);
        ASSERT_NE (help.end(), heading) << "--" << entry.first << " has no heading in the help";
        EXPECT_EQ (entry.second, heading->second) << "--" << entry.first;
    }

    for (const auto& heading : help)
        EXPECT_EQ (1u, table.count (heading.first)) << "the help names --" << heading.first << ", which the parser does not read";

    // Every one of the 44 entries, so that a pattern reading nothing fails.
    EXPECT_EQ (table.size(), help.size());
    EXPECT_EQ (44u, table.size());
}
