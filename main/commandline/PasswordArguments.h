#ifndef VARNHOLDE_MAIN_COMMANDLINE_PASSWORDARGUMENTS_H
#define VARNHOLDE_MAIN_COMMANDLINE_PASSWORDARGUMENTS_H

#include <memory>
#include <string>
#include <vector>

#include "platform/ForkWipedBuffer.h"
#include "platform/SharedPtr.h"
#include "volume/VolumePassword.h"

namespace Varnholde
{
    // The values of the password options on the command line, found as the
    // parser finds them: -p VALUE, -pVALUE, -p=VALUE, -p:VALUE, also after
    // switches clustered in front of it (-fp VALUE), and --password,
    // --new-password and --protection-password, each with "=VALUE", ":VALUE"
    // or with the value as the next argument. The value of any other option
    // is no password, however it looks, and nothing after "--" is an
    // option. They are taken out of the
    // argument list before anything else reads it, so that the only copy
    // besides the volume password each becomes is one no fork inherits,
    // erased once the command line has been read: the wide arguments, the
    // parser and its options see a stand-in.
    class PasswordArguments
    {
    public:
        // Copies each value aside and overwrites it with zero bytes in the
        // process's own argument memory (what /proc/PID/cmdline and ps show).
        // StringConversionFailed when a value is not text of the locale.
        // Call it once, before the arguments are copied and before any fork.
        static void TakeFrom (int argc, char** argv);

        // Argument `index` as the parser is to see it: a value taken from it
        // shows as Placeholder, an empty one stays empty.
        static std::string GetParserArgument (int index, const char* argument);

        // The value taken for the option of this long name ("password",
        // "new-password", "protection-password"), the last one given; null
        // when none was taken. Taken once: its bytes are erased here.
        static SharedPtr<VolumePassword> Take (const std::wstring& optionName);

        // Erases every value not taken yet.
        static void EraseAll ();

        static constexpr const char* Placeholder = "*";

    private:
        struct TakenValue
        {
            int Index;
            size_t Offset; // within the argument
            size_t Length;
            size_t Stored; // within Values
            std::wstring OptionName;
        };

        static std::unique_ptr<ForkWipedBuffer> Values;
        static std::vector<TakenValue> Taken;
    };
}

#endif
