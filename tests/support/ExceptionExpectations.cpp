/*
 * Checks that a message is the qualified name, a colon and then decimal digits only. Otherwise it
 * returns a gtest failure that shows the actual message and the expected form.
 */
#include "tests/support/ExceptionExpectations.h"

#include <cctype>

namespace Varnholde
{
    ::testing::AssertionResult IsSourcePositionOf (const char* messageExpression, const char*,
        const std::string& message, const std::string& qualifiedName)
    {
        const std::string prefix = qualifiedName + ":";
        // The message must be longer than the prefix, so "Name:" with no digits after it fails.
        bool matches = message.size() > prefix.size() && message.compare (0, prefix.size(), prefix) == 0;

        // Every character after the colon must be a digit, so "Name:12a" fails. The cast keeps
        // isdigit from receiving a negative char.
        for (size_t i = prefix.size(); matches && i < message.size(); ++i)
            matches = std::isdigit (static_cast<unsigned char> (message[i])) != 0;

        if (matches)
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << messageExpression << " is \"" << message
            << "\", expected \"" << qualifiedName << ":<line>\"";
    }
}
