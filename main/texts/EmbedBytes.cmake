# cmake -DINPUT=<file> -DOUTPUT=<source> -P EmbedBytes.cmake
# Writes the bytes of INPUT as the body of GetEmbeddedLanguageXml, so the
# program carries its language document without reading any file.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n        " bytes "${bytes}")
file(WRITE ${OUTPUT}
"// Generated from ${INPUT}; edit that file instead.
#include \"main/texts/LanguageStrings.h\"

namespace Varnholde
{
    std::string GetEmbeddedLanguageXml ()
    {
        static const unsigned char bytes[] = {
        ${bytes}
        };
        return std::string (reinterpret_cast<const char *> (bytes), ${size});
    }
}
")
