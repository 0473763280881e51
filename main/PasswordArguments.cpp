/*
 * Walks the arguments after the program name and zeroes in place the value of each password
 * option, whether it is joined to the option or is the next argument.
 */
#include "main/PasswordArguments.h"

#include <cstring>

namespace Varnholde
{
    namespace
    {
        const char* const LongPasswordOptions[] = { "--password", "--new-password", "--protection-password" };

        void Blank (char* text)
        {
            // Only the bytes before the terminator are zeroed, so the argument becomes an empty
            // string.
            std::memset (text, 0, std::strlen (text));
        }

        // The length of the option name the argument begins with, or 0.
        size_t PasswordOptionLength (const char* argument)
        {
            // Any argument beginning with -p matches, so in -pVALUE the value starts after the two
            // characters.
            if (std::strncmp (argument, "-p", 2) == 0)
                return 2;

            for (const char* option : LongPasswordOptions)
            {
                const size_t length = std::strlen (option);
                // The check of the next character keeps an argument that merely begins with one of
                // these names from matching.
                if (std::strncmp (argument, option, length) == 0 && (argument[length] == '\0' || argument[length] == '='))
                    return length;
            }
            return 0;
        }
    }

    void BlankPasswordArguments (int argc, char** argv)
    {
        for (int i = 1; i < argc; ++i)
        {
            char* const argument = argv[i];
            if (std::strcmp (argument, "--") == 0)
                return;

            const size_t optionLength = PasswordOptionLength (argument);
            if (optionLength == 0)
                continue;

            char* value = argument + optionLength;
            if (*value == '\0')
            {
                // A bare option name takes the next argument as its value and skips it as an
                // option; a name at the end of the list blanks nothing.
                if (i + 1 < argc)
                    Blank (argv[++i]);
                continue;
            }

            if (*value == '=')
                ++value;
            Blank (value);
        }
    }
}
