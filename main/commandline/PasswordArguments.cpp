#include "main/commandline/PasswordArguments.h"

#include <cstdlib>
#include <cstring>

#include "platform/Memory.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    std::unique_ptr<ForkWipedBuffer> PasswordArguments::Values;
    std::vector<PasswordArguments::TakenValue> PasswordArguments::Taken;

    namespace
    {
        const char* const LongPasswordOptions[] = { "--password", "--new-password", "--protection-password" };

        // The length of the option name the argument begins with, or 0.
        size_t PasswordOptionLength (const char* argument)
        {
            if (std::strncmp (argument, "-p", 2) == 0)
                return 2;

            for (const char* option : LongPasswordOptions)
            {
                const size_t length = std::strlen (option);
                if (std::strncmp (argument, option, length) == 0 && (argument[length] == '\0' || argument[length] == '='))
                    return length;
            }
            return 0;
        }

        std::wstring LongOptionName (const char* argument, size_t optionLength)
        {
            if (optionLength == 2)
                return L"password";
            return StringConverter::ToWide (std::string (argument + 2, optionLength - 2));
        }
    }

    void PasswordArguments::TakeFrom (int argc, char** argv)
    {
        EraseAll();
        Taken.clear();

        size_t argumentBytes = 0;
        for (int i = 0; i < argc; ++i)
            argumentBytes += std::strlen (argv[i]) + 1;
        Values.reset (new ForkWipedBuffer (argumentBytes));

        size_t stored = 0;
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
            Memory::Erase (value, length);
        };

        for (int i = 1; i < argc; ++i)
        {
            char* const argument = argv[i];
            if (std::strcmp (argument, "--") == 0)
                return;

            const size_t optionLength = PasswordOptionLength (argument);
            if (optionLength == 0)
                continue;

            const std::wstring optionName = LongOptionName (argument, optionLength);
            if (argument[optionLength] == '\0')
            {
                if (i + 1 < argc)
                {
                    ++i;
                    take (i, argv[i], 0, optionName);
                }
                continue;
            }

            take (i, argument, argument[optionLength] == '=' ? optionLength + 1 : optionLength, optionName);
        }
    }

    std::string PasswordArguments::GetParserArgument (int index, const char* argument)
    {
        for (const TakenValue& value : Taken)
        {
            if (value.Index == index && value.Length != 0)
                return std::string (argument, value.Offset) + Placeholder;
        }
        return argument;
    }

    SharedPtr<VolumePassword> PasswordArguments::Take (const std::wstring& optionName)
    {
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
        for (TakenValue& value : Taken)
        {
            if (value.OptionName == optionName)
            {
                Memory::Erase (Values->GetData() + value.Stored, value.Length);
                value.OptionName.clear();
            }
        }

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
        if (Values)
            Values->Erase();
    }
}
