#ifndef VARNHOLDE_PLATFORM_STRINGCONVERTER_H
#define VARNHOLDE_PLATFORM_STRINGCONVERTER_H

#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/PlatformBase.h"

namespace Varnholde
{
    // Text functions. Narrow strings hold multibyte text of the C library's
    // current locale (set at start-up, see ProcessStartup.h), wide strings one
    // code point per element. Text handed to the C library goes through
    // ToSingle, text coming from it through ToWide.
    class StringConverter
    {
    public:
        // Both conversions stop at the first zero character. With noThrow set
        // a failure gives an empty result (ToSingle: leaves the output as it
        // was); otherwise StringConversionFailed.
        static std::wstring ToWide (const std::string& str, bool noThrow = false);
        static void ToSingle (const std::wstring& wstr, std::string& str, bool noThrow = false);
        static std::string ToSingle (const std::wstring& wstr, bool noThrow = false);

        // Decimal, leading blanks and a sign allowed, trailing text ignored.
        // ParameterIncorrect without digits, on overflow, and for the all-ones
        // value (so 4294967294 is the largest 32-bit result).
        static uint32 ToUInt32 (const std::string& str);
        static uint32 ToUInt32 (const std::wstring& str);
        static uint64 ToUInt64 (const std::string& str);
        static uint64 ToUInt64 (const std::wstring& str);

        static std::wstring FromNumber (int32 number);
        static std::wstring FromNumber (uint32 number);
        static std::wstring FromNumber (int64 number);
        static std::wstring FromNumber (uint64 number);

        // "sda12" -> "12"; all digits -> the whole text; ParameterIncorrect
        // when the text ends in a non-digit.
        static std::string GetTrailingNumber (const std::string& str);
        // "sda12" -> "sda"; all digits -> "".
        static std::string RemoveTrailingNumber (const std::string& str);
        // Without leading and trailing blanks and control characters (bytes
        // 0x00 to 0x20); bytes of multibyte characters stay.
        static std::string Trim (const std::string& str);
        // Only A to Z change.
        static std::string ToLower (const std::string& str);
        // Overwrites a secret held in a plain string with blanks, in place.
        static void Erase (std::string& str);
        static void Erase (std::wstring& str);
        // A text with a blank in single quotes, inner quotes doubled.
        static std::wstring QuoteSpaces (const std::wstring& str);
        // The demangled, namespace-qualified class name ("Varnholde::TimeOut").
        static std::string GetTypeName (const std::type_info& typeInfo);
        // "Class: what", for a SystemException "message: system text: subject".
        static std::wstring ToExceptionString (const std::exception& ex);
        static std::vector<std::string> Split (const std::string& str, const std::string& separators, bool returnEmptyFields = false);

    private:
        StringConverter () = delete;
    };
}

#endif
