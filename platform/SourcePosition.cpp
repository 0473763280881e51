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

        return name.substr (lastBlank + 1);
    }
}
