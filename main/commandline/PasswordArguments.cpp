/*
 * Takes the values of the password options out of the process's argument list before anything else
 * reads them. TakeFrom walks argv with ReadOptionValue, which finds an option's value the way the
 * parser does. It copies each password value into one ForkWipedBuffer, records where the value
 * came from in Taken, and zeroes it in argv. GetParserArgument then gives the parser each argument
 * with a taken value replaced by Placeholder. Take turns the last value of an option into a
 * VolumePassword and erases every stored copy for that option. All state is static, so TakeFrom
 * must run before the other calls.
 */
#include "main/commandline/PasswordArguments.h"

#include <cstdlib>
#include <cstring>

#include "main/commandline/CommandLineOptions.h"
#include "platform/Memory.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    // All taken values, back to back and without terminators. Each value is part of one argument,
    // so the total length of argv bounds their sum.
    std::unique_ptr<ForkWipedBuffer> PasswordArguments::Values;
    // One entry per value taken, in argument order, so that Take can pick the last one given.
    std::vector<PasswordArguments::TakenValue> PasswordArguments::Taken;

    namespace
    {
        // Only these long names count. A short letter counts only through the long name its table
        // entry carries.
        const wchar_t* const PasswordOptions[] = { L"password", L"new-password", L"protection-password" };

        bool IsPasswordOption (const std::wstring& longName)
        {
            for (const wchar_t* option : PasswordOptions)
            {
                if (longName == option)
                    return true;
            }
            return false;
        }

        // The entry of the option table of this long name or short letter; null for none.
        const CommandLineOption* FindLongOption (const std::string& name)
        {
            const std::wstring wideName (name.begin(), name.end());
            for (const CommandLineOption& option : GetCommandLineOptions())
            {
                if (wideName == option.LongName)
                    return &option;
            }
            return nullptr;
        }

        const CommandLineOption* FindShortOption (char letter)
        {
            for (const CommandLineOption& option : GetCommandLineOptions())
            {
                // Matches only a short name of exactly one letter.
                if (option.ShortName[0] == static_cast<wchar_t> (letter) && option.ShortName[1] == L'\0')
                    return &option;
            }
            return nullptr;
        }

        // Where an argument puts the value of an option that takes one, as
        // the parser reads it: "--name=VALUE", "--name:VALUE" or "--name"
        // and the next argument; a short option after any switches
        // clustered in front of it ("-fp"), with the value attached (after
        // an optional "=" or ":") or as the next argument.
        struct OptionValue
        {
            enum PlaceEnum
            {
                None,
                Attached,
                NextArgument
            };

            PlaceEnum Place;
            std::wstring OptionName;    // the long name
            size_t Offset;              // of an attached value within the argument
        };

        // Read in place: a copy of the argument would be one more copy of
        // the password it may carry.
        OptionValue ReadOptionValue (const char* argument)
        {
            // An empty OptionName, which IsPasswordOption never matches.
            const OptionValue none { OptionValue::None, std::wstring(), 0 };
            const size_t length = std::strlen (argument);
            // A bare "-", or an argument that is no option, carries no value.
            if (length < 2 || argument[0] != '-')
                return none;

            if (argument[1] == '-')
            {
                // Index of the first '=' or ':' after "--", or the length when there is none. For
                // "--password=abc", strcspn gives 8, so the separator is 10 and the value starts
                // at 11.
                const size_t separator = 2 + std::strcspn (argument + 2, "=:");
                const CommandLineOption* option = FindLongOption (std::string (argument + 2, separator - 2));
                // An unknown long name or a switch puts no value anywhere, so nothing in this
                // argument is taken.
                if (!option || option->Kind != CommandLineOption::Option)
                    return none;
                if (separator == length)
                    return OptionValue { OptionValue::NextArgument, option->LongName, 0 };
                return OptionValue { OptionValue::Attached, option->LongName, separator + 1 };
            }

            // Letters of a cluster are looked up one by one, and switches are passed over. For
            // "-fpabc" with f a switch, p is found at 2 and its value starts at 3. For "-fp=abc"
            // it starts at 4.
            for (size_t position = 1; position < length; ++position)
            {
                const CommandLineOption* option = FindShortOption (argument[position]);
                // An unknown letter ends the scan: no value is read from this argument.
                if (!option)
                    return none;
                if (option->Kind != CommandLineOption::Option)
                    continue;

                const size_t next = position + 1;
                if (next == length)
                    return OptionValue { OptionValue::NextArgument, option->LongName, 0 };
                const bool separated = argument[next] == '=' || argument[next] == ':';
                return OptionValue { OptionValue::Attached, option->LongName, separated ? next + 1 : next };
            }
            return none;
        }
    }

    void PasswordArguments::TakeFrom (int argc, char** argv)
    {
        // A repeated call forgets the values it took before; Values is replaced just below.
        EraseAll();
        Taken.clear();

        // Counts each argument's length plus its terminator.
        size_t argumentBytes = 0;
        for (int i = 0; i < argc; ++i)
            argumentBytes += std::strlen (argv[i]) + 1;
        Values.reset (new ForkWipedBuffer (argumentBytes));

        size_t stored = 0;
        // An empty value still gets an entry, with Length 0.
        const auto take = [&stored] (int index, char* argument, size_t offset, const std::wstring& optionName)
        {
            char* const value = argument + offset;
            const size_t length = std::strlen (value);
            // Judged like every other argument now, though converted later.
            if (std::mbstowcs (nullptr, value, 0) == static_cast<size_t> (-1))
                throw StringConversionFailed (SRC_POS);

            Memory::Copy (Values->GetData() + stored, value, length);
            Taken.push_back (TakenValue { index, offset, length, stored, optionName });
            stored += length;
            // After this, strlen of the argument equals Offset. The recorded Offset, not the
            // argument's content, marks where the value was.
            Memory::Erase (value, length);
        };

        for (int i = 1; i < argc; ++i)
        {
            // Nothing after "--" is an option, so the scan stops there, as the parser does.
            if (std::strcmp (argv[i], "--") == 0)
                return;

            const OptionValue value = ReadOptionValue (argv[i]);
            const bool password = IsPasswordOption (value.OptionName);
            if (value.Place == OptionValue::Attached && password)
                take (i, argv[i], value.Offset, value.OptionName);

            // The next argument is the value, whatever it looks like.
            if (value.Place == OptionValue::NextArgument && i + 1 < argc)
            {
                // The value argument is consumed even for an option that is no password, so that
                // it is never read as an option itself.
                ++i;
                if (password)
                    take (i, argv[i], 0, value.OptionName);
            }
        }
    }

    std::string PasswordArguments::GetParserArgument (int index, const char* argument)
    {
        for (const TakenValue& value : Taken)
        {
            // An empty value stays empty. Otherwise the prefix is kept, so "--password=abc"
            // becomes "--password=*" and a value given as the next argument becomes "*".
            if (value.Index == index && value.Length != 0)
                return std::string (argument, value.Offset) + Placeholder;
        }
        return argument;
    }

    SharedPtr<VolumePassword> PasswordArguments::Take (const std::wstring& optionName)
    {
        // When an option is given more than once, the last value wins, as it does for the parser.
        const TakenValue* last = nullptr;
        for (const TakenValue& value : Taken)
        {
            if (value.OptionName == optionName)
                last = &value;
        }
        if (!last)
            return SharedPtr<VolumePassword>();

        // Each conversion's copy is erased before it is given back.
        std::string narrow (reinterpret_cast<const char*> (Values->GetData() + last->Stored), last->Length);
        // Every value of this name is erased and its name cleared, so a second Take finds none and
        // returns null.
        for (TakenValue& value : Taken)
        {
            if (value.OptionName == optionName)
            {
                Memory::Erase (Values->GetData() + value.Stored, value.Length);
                value.OptionName.clear();
            }
        }

        // Declared outside the try block so that the handler can erase a partial conversion.
        std::wstring wide;
        try
        {
            wide = StringConverter::ToWide (narrow);
            StringConverter::Erase (narrow);
            SharedPtr<VolumePassword> password (new VolumePassword (wide));
            StringConverter::Erase (wide);
            return password;
        }
        catch (...)
        {
            StringConverter::Erase (narrow);
            StringConverter::Erase (wide);
            throw;
        }
    }

    void PasswordArguments::EraseAll ()
    {
        // Before the first TakeFrom there is no buffer and nothing to erase.
        if (Values)
            Values->Erase();
    }
}
