// Volume sizes as users write them: a number and an optional unit, and
// nothing else.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "main/commandline/VolumeSizeParser.h"

using namespace Varnholde;

// Each row gives a text, the unit a bare number is multiplied by, and the size expected. A unit
// letter K, M, G or T in any case, with or without a trailing B, is a power of 1024 and replaces
// the default, so "400K" under a 1 MiB default gives 400 << 10.
TEST (VolumeSizeParserTest, NumbersWithUnitsOfAnyCase)
{
    const struct
    {
        const wchar_t* Text;
        uint64 DefaultUnit;
        uint64 Size;
    } cases[] = {
        { L"10", 1, 10 },
        { L"10", 1 << 20, 10 << 20 },
        { L"400K", 1 << 20, 400 << 10 },
        { L"5k", 1 << 20, 5 << 10 },
        { L"5kb", 1, 5 << 10 },
        { L"7MB", 1, 7 << 20 },
        { L"7m", 1, 7 << 20 },
        { L"2G", 1, 2ULL << 30 },
        { L"2gB", 1, 2ULL << 30 },
        { L"1T", 1 << 20, 1ULL << 40 },
        { L"1tb", 1, 1ULL << 40 },
        { L"0", 1 << 20, 0 },
        { L"007M", 1, 7 << 20 },
        // Beyond 64 bits: the largest size, never one that wrapped.
        { L"18446744073709551616", 1, UINT64_MAX },
        { L"17179869185G", 1, UINT64_MAX },
        { L"16777216T", 1, UINT64_MAX },
    };

    for (const auto& c : cases)
    {
        // Seeded with a value no row expects, so a parse that reports success without writing the
        // size fails the check below.
        uint64 size = 12345;
        EXPECT_TRUE (ParseVolumeSize (c.Text, c.DefaultUnit, size)) << c.Text;
        EXPECT_EQ (c.Size, size) << c.Text;
    }
}

TEST (VolumeSizeParserTest, AnythingElseIsRefused)
{
    for (const wchar_t* text : { L"", L"abc", L"-5M", L"+5M", L" 33554432", L"33554432 ", L"33554432abc", L"5 M", L"5MM",
        L"5MBB", L"5B", L"5P", L"M", L"1.5G", L"0x10", L"5\n" })
    {
        // Preset so that the check below shows a refused text leaves the output as it was.
        uint64 size = 12345;
        EXPECT_FALSE (ParseVolumeSize (text, 1 << 20, size)) << std::wstring (text).c_str();
        EXPECT_EQ (12345u, size) << "changed by a refused text";
    }
}
