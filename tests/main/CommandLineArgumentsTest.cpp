// What the program does to its argument list before the parser reads it:
// password values blanked in place, and "--command=PATH" of the commands
// that take a path given as the parser knows it.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/CommandLineInterface.h"
#include "main/PasswordArguments.h"

namespace Varnholde
{
    namespace
    {
        // The arguments laid out as the kernel keeps them (and
        // /proc/PID/cmdline shows them): each followed by a zero byte.
        std::string Memory (const std::vector<std::string>& arguments)
        {
            // The arguments are kept in one buffer so that blanking done through argv pointers
            // shows up in the string returned.
            std::string memory;
            for (const std::string& argument : arguments)
                memory += argument + '\0';
            return memory;
        }

        std::string Blanked (const std::vector<std::string>& arguments)
        {
            std::string memory = Memory (arguments);
            std::vector<char*> argv;
            // Each step moves past one argument and its zero byte, so argv gets one pointer per
            // argument; the trailing zero keeps strlen inside the buffer, and an empty argument
            // still advances by one.
            for (size_t start = 0; start < memory.size(); start += std::strlen (&memory[start]) + 1)
                argv.push_back (&memory[start]);
            // Comparing the whole buffer afterwards checks that blanking works in place: each
            // value keeps its length and only its own bytes become zeros.
            BlankPasswordArguments (static_cast<int> (argv.size()), argv.data());
            return memory;
        }

        std::string Zeros (size_t count) { return std::string (count, '\0'); }
    }

    // Besides values given after a space, after "=" or attached to "-p", the cases expect an empty
    // value, a longer name such as "--passwords", anything after "--" and a trailing "-p" with no
    // value to be left as they are.
    TEST (CommandLineArgumentsTest, PasswordValuesAreBlankedWhereverTheyStand)
    {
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
        };
        // The argument after the program name labels a failing case.
        for (const auto& c : cases)
            EXPECT_TRUE (Memory (c.Shown) == Blanked (c.Arguments)) << c.Arguments[1];
    }

    // The cases expect the split at the first "=" only, so "a=b" stays whole, and "--dismount=" to
    // give an empty parameter. Options that are not path commands, near names such as "--createx",
    // short forms and anything after "--" are expected to pass unchanged.
    TEST (CommandLineArgumentsTest, AnAttachedPathOfACommandBecomesItsParameter)
    {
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
        };
        for (const auto& c : cases)
        {
            wxArrayString arguments;
            for (const std::wstring& argument : c.Arguments)
                arguments.Add (argument);

            std::vector<std::wstring> separated;
            // The result is turned back into standard wide strings so that EXPECT_EQ can compare
            // whole lists, order and count included.
            for (const wxString& argument : CommandLineInterface::SeparateAttachedParameters (arguments))
                separated.push_back (argument.ToStdWstring());
            EXPECT_EQ (c.Separated, separated) << c.Arguments.back();
        }
    }
}
