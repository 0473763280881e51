// What the program does to its argument list before the parser reads it:
// password values taken aside and blanked in place, the parser given a
// stand-in, and "--command=PATH" of the commands that take a path given as
// the parser knows it.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/commandline/CommandLineInterface.h"
#include "main/commandline/PasswordArguments.h"

namespace Varnholde
{
    namespace
    {
        // The arguments laid out as the kernel keeps them (and
        // /proc/PID/cmdline shows them): each followed by a zero byte.
        std::string Memory (const std::vector<std::string>& arguments)
        {
            std::string memory;
            // std::string + char appends the zero byte like any other character, so {"v", "-p"}
            // becomes the five bytes "v\0-p\0", and an empty argument still leaves its own zero.
            for (const std::string& argument : arguments)
                memory += argument + '\0';
            return memory;
        }

        // The arguments as the process keeps them after the values were
        // taken; `memory` holds them.
        std::vector<char*> Taken (std::string& memory)
        {
            std::vector<char*> argv;
            // Each start lies one past the zero that ends the argument before it, found with
            // strlen. An empty argument has strlen 0, so the step is 1 and it still gets its own
            // pointer: for "v\0\0x\0" the starts are 0, 2 and 3.
            for (size_t start = 0; start < memory.size(); start += std::strlen (&memory[start]) + 1)
                argv.push_back (&memory[start]);
            // The pointers aim into `memory` itself, so whatever TakeFrom writes through them
            // shows in that string. The caller keeps `memory` alive for as long as the returned
            // pointers are used.
            PasswordArguments::TakeFrom (static_cast<int> (argv.size()), argv.data());
            return argv;
        }

        // Gives back the argument bytes after TakeFrom has run over them. EraseAll follows so that
        // nothing taken in one case is still held when the next case runs.
        std::string Blanked (const std::vector<std::string>& arguments)
        {
            std::string memory = Memory (arguments);
            Taken (memory);
            PasswordArguments::EraseAll();
            return memory;
        }

        // Makes a taken password comparable as text: its Size raw bytes, or "(none)" for a null
        // pointer. This keeps an empty password ("") apart from no password at all.
        std::string PasswordText (const SharedPtr<VolumePassword>& password)
        {
            if (!password)
                return "(none)";
            return std::string (reinterpret_cast<const char*> (password->GetData()), password->Size());
        }

        // Blanking keeps each argument at its length, so the expected value is as many zero bytes
        // as the value had: six for "secret".
        std::string Zeros (size_t count) { return std::string (count, '\0'); }
    }

    TEST (CommandLineArgumentsTest, PasswordValuesAreBlankedWhereverTheyStand)
    {
        // Some cases leave the memory as it was. These are an empty attached value, "--passwords",
        // which only begins like an option, anything after "--", and a -p with nothing after it.
        // So is a -p that is the value of -k or --keyfiles, whether it comes as the next argument
        // or clustered as "-kp".
        const struct
        {
            std::vector<std::string> Arguments;
            std::vector<std::string> Shown;
        } cases[] = {
            { { "varnholde", "-p", "secret", "v" }, { "varnholde", "-p", Zeros (6), "v" } },
            { { "varnholde", "-psecret", "v" }, { "varnholde", "-p" + Zeros (6), "v" } },
            { { "varnholde", "-p=secret", "v" }, { "varnholde", "-p=" + Zeros (6), "v" } },
            { { "varnholde", "--password=secret" }, { "varnholde", "--password=" + Zeros (6) } },
            { { "varnholde", "--password", "secret" }, { "varnholde", "--password", Zeros (6) } },
            { { "varnholde", "--new-password=new", "--protection-password", "hid" },
                { "varnholde", "--new-password=" + Zeros (3), "--protection-password", Zeros (3) } },
            { { "varnholde", "--password=", "v" }, { "varnholde", "--password=", "v" } },
            { { "varnholde", "--passwords=x", "-k", "secret" }, { "varnholde", "--passwords=x", "-k", "secret" } },
            { { "varnholde", "--", "-p", "secret" }, { "varnholde", "--", "-p", "secret" } },
            { { "varnholde", "-p" }, { "varnholde", "-p" } },
            // Read as the parser reads them: switches clustered in front of
            // -p, ":" as well as "=" before a value, and the value of another
            // option, which is no password however it looks.
            { { "varnholde", "-fp", "secret" }, { "varnholde", "-fp", Zeros (6) } },
            { { "varnholde", "-vfpsecret" }, { "varnholde", "-vfp" + Zeros (6) } },
            { { "varnholde", "-p:secret" }, { "varnholde", "-p:" + Zeros (6) } },
            { { "varnholde", "--password:secret" }, { "varnholde", "--password:" + Zeros (6) } },
            { { "varnholde", "-k", "-psecret" }, { "varnholde", "-k", "-psecret" } },
            { { "varnholde", "--keyfiles", "-p", "v" }, { "varnholde", "--keyfiles", "-p", "v" } },
            { { "varnholde", "-kp", "secret" }, { "varnholde", "-kp", "secret" } },
        };
        // Both sides go through Memory, so the zero bytes inside an argument are compared too.
        // Every case has a second argument, which names the case on failure.
        for (const auto& c : cases)
            EXPECT_TRUE (Memory (c.Shown) == Blanked (c.Arguments)) << c.Arguments[1];
    }

    // The parser sees a stand-in where a value was; each option's value,
    // the last one given, reaches its password once; nothing is left after.
    TEST (CommandLineArgumentsTest, TakenValuesReachTheirPasswordsAndTheParserSeesAStandIn)
    {
        // Parsed holds what the parser is given at each position, with "*" in place of each taken
        // value. Password and NewPassword hold what Take hands back, "(none)" for a null pointer.
        const struct
        {
            std::vector<std::string> Arguments;
            std::vector<std::string> Parsed;
            std::string Password;
            std::string NewPassword;
        } cases[] = {
            { { "varnholde", "-p", "secret", "v" }, { "varnholde", "-p", "*", "v" }, "secret", "(none)" },
            { { "varnholde", "-psecret" }, { "varnholde", "-p*" }, "secret", "(none)" },
            { { "varnholde", "-p=secret" }, { "varnholde", "-p=*" }, "secret", "(none)" },
            { { "varnholde", "--password=a", "--password", "b" }, { "varnholde", "--password=*", "--password", "*" }, "b", "(none)" },
            { { "varnholde", "--new-password=n", "-p", "" }, { "varnholde", "--new-password=*", "-p", "" }, "", "n" },
            { { "varnholde", "--password=" }, { "varnholde", "--password=" }, "", "(none)" },
            { { "varnholde", "--", "-p", "x" }, { "varnholde", "--", "-p", "x" }, "(none)", "(none)" },
            { { "varnholde", "-p:secret" }, { "varnholde", "-p:*" }, "secret", "(none)" },
            { { "varnholde", "-fp=secret" }, { "varnholde", "-fp=*" }, "secret", "(none)" },
            { { "varnholde", "-Cp", "old", "--new-password:new" }, { "varnholde", "-Cp", "*", "--new-password:*" }, "old", "new" },
            { { "varnholde", "-k", "-psecret" }, { "varnholde", "-k", "-psecret" }, "(none)", "(none)" },
        };
        // With two values for one option the last wins: "a" then "b" gives "b". An empty value
        // reaches the parser as "" and still gives an empty password, not "(none)"; so does
        // "--password=" with nothing attached. Clustered switches before p ("-fp=", "-Cp") and ":"
        // in place of "=" are read as in the first test.
        for (const auto& c : cases)
        {
            // `memory` is declared before argv because every pointer in argv points into it.
            std::string memory = Memory (c.Arguments);
            const std::vector<char*> argv = Taken (memory);

            std::vector<std::string> parsed;
            // Each position is asked with its index and its pointer, in argv order, as a parser
            // reading argv would ask.
            for (size_t i = 0; i < argv.size(); ++i)
                parsed.push_back (PasswordArguments::GetParserArgument (static_cast<int> (i), argv[i]));
            EXPECT_EQ (c.Parsed, parsed) << c.Arguments[1];

            // Options are asked by their long names as wide strings. The repeated Take of
            // "password" below must give null, since a value is handed out once.
            EXPECT_EQ (c.Password, PasswordText (PasswordArguments::Take (L"password"))) << c.Arguments[1];
            EXPECT_EQ (c.NewPassword, PasswordText (PasswordArguments::Take (L"new-password"))) << c.Arguments[1];
            EXPECT_EQ ("(none)", PasswordText (PasswordArguments::Take (L"password"))) << "taken once: " << c.Arguments[1];
            // EraseAll ends each case so the next one starts with nothing held.
            PasswordArguments::EraseAll();
        }
    }

    TEST (CommandLineArgumentsTest, AnAttachedPathOfACommandBecomesItsParameter)
    {
        // Only a whole long name of a command that takes a path is split, at its first "=". So
        // "--mount=a=b" keeps "a=b", and "--dismount=" gives an empty parameter. Some arguments
        // stay as they are: "--password=x" and "--size=5", which the parser reads with their
        // values, the unknown "--createx", the short "-c=v", and anything after "--". A path that
        // starts with "-" gets "./" in front, so the parser cannot take it for an option.
        const struct
        {
            std::vector<std::wstring> Arguments;
            std::vector<std::wstring> Separated;
        } cases[] = {
            { { L"varnholde", L"--create=v.vrn" }, { L"varnholde", L"--create", L"v.vrn" } },
            { { L"varnholde", L"--mount=a=b" }, { L"varnholde", L"--mount", L"a=b" } },
            { { L"varnholde", L"--dismount=" }, { L"varnholde", L"--dismount", L"" } },
            { { L"varnholde", L"--backup-headers=v", L"file" }, { L"varnholde", L"--backup-headers", L"v", L"file" } },
            { { L"varnholde", L"--password=x", L"--size=5" }, { L"varnholde", L"--password=x", L"--size=5" } },
            { { L"varnholde", L"--createx=v" }, { L"varnholde", L"--createx=v" } },
            { { L"varnholde", L"-c=v" }, { L"varnholde", L"-c=v" } },
            { { L"varnholde", L"--", L"--list=v" }, { L"varnholde", L"--", L"--list=v" } },
            { { L"varnholde", L"--dismount=-f" }, { L"varnholde", L"--dismount", L"./-f" } },
            { { L"varnholde", L"--create-keyfile=-" }, { L"varnholde", L"--create-keyfile", L"./-" } },
        };
        for (const auto& c : cases)
        {
            // Arguments go in as a wxArrayString and come back as wxStrings, turned into
            // std::wstring for comparison.
            wxArrayString arguments;
            for (const std::wstring& argument : c.Arguments)
                arguments.Add (argument);

            std::vector<std::wstring> separated;
            for (const wxString& argument : CommandLineInterface::SeparateAttachedParameters (arguments))
                separated.push_back (argument.ToStdWstring());
            // The last argument names the failing case.
            EXPECT_EQ (c.Separated, separated) << c.Arguments.back();
        }
    }
}
