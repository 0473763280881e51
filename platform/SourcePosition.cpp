#include "platform/SourcePosition.h"

namespace Varnholde
{
    std::string GetFunctionName (const std::string& signature)
    {
        size_t parameterListStart = signature.find ('(');
        if (parameterListStart == std::string::npos)
            return signature;

        std::string name = signature.substr (0, parameterListStart);
        size_t lastBlank = name.rfind (' ');
        if (lastBlank == std::string::npos)
            return name;

        // clang writes a returned pointer or reference against the name
        // ("Varnholde::Stream *Varnholde::X::Get"), gcc against the type.
        size_t nameStart = name.find_first_not_of ("*&", lastBlank + 1);
        return nameStart == std::string::npos ? std::string() : name.substr (nameStart);
    }
}
