#ifndef VARNHOLDE_PLATFORM_SOURCEPOSITION_H
#define VARNHOLDE_PLATFORM_SOURCEPOSITION_H

#include <string>

namespace Varnholde
{
    // Cuts a compiler-rendered signature ("static void Varnholde::A::B(int)
    // const", "... [with T = X]") down to the qualified name "Varnholde::A::B":
    // the text before the first "(", from just after the last blank before it.
    std::string GetFunctionName(const std::string& signature);

    // Where a throw statement stands. Holds only two pointers to literals, so
    // creating one changes nothing (in particular not errno); the text
    // "Varnholde::Class::Operation:LINE" is built only when it is asked for.
    struct SourcePosition
    {
        const char* FunctionSignature;
        const char* LineText;   // ":" and the line number

        std::string ToString() const { return GetFunctionName (FunctionSignature) + LineText; }
        operator std::string () const { return ToString(); }
    };
}

#define VARNHOLDE_STRINGIFY_TEXT(x) #x
#define VARNHOLDE_STRINGIFY(x) VARNHOLDE_STRINGIFY_TEXT(x)

// The message of every exception the system throws, and of the few standard
// runtime errors it raises:
//     throw ParameterIncorrect (SRC_POS);
//     throw SystemException (SRC_POS, path);       // errno captured first
//     throw std::runtime_error (SRC_POS);
// It converts to std::string wherever a message is expected.
#define SRC_POS (::Varnholde::SourcePosition { __PRETTY_FUNCTION__, ":" VARNHOLDE_STRINGIFY(__LINE__) })

#endif
