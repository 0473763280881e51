/*
 * Formats sizes, speeds, time spans, volume timestamps and volume types as display strings, and
 * detects executable file extensions. SizeToString and SpeedToString share WithUnit, which walks a
 * table of thresholds from the largest unit down. Unit names come from Messages on each call.
 */
#include "main/interface/UserInterface.h"

#include <cstdio>
#include <ctime>
#include <string>

#include <wx/filename.h>

#include "main/texts/LanguageStrings.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    namespace
    {
        // A limit, the unit it selects, and whether the value keeps one decimal there.
        struct UnitRow
        {
            uint64 Above;
            uint64 Unit;
            bool Decimal;
            const char* UnitKey;
        };

        const uint64 KB = 1024ULL;
        const uint64 MB = KB * 1024;
        const uint64 GB = MB * 1024;
        const uint64 TB = GB * 1024;
        const uint64 PB = TB * 1024;

        // Rows are tried in order, and the first whose Above is exceeded picks the unit; integer
        // rows truncate and decimal rows round to one place. For sizes, 1536 matches only the KB
        // row and gives '1 KB'; 1.5 MB matches the decimal MB row and gives '1.5 MB'; 100 MB
        // exceeds 99 MB and gives '100 MB'. A value no row exceeds, including 0 and exactly 1024,
        // is shown in the plain unit.
        wxString WithUnit (uint64 value, const UnitRow* rows, size_t rowCount, const char* plainUnitKey)
        {
            for (size_t i = 0; i < rowCount; ++i)
            {
                const UnitRow& row = rows[i];
                if (value <= row.Above)
                    continue;

                if (!row.Decimal)
                    return StringConverter::FromNumber (value / row.Unit) + L" " + Messages[row.UnitKey];

                char text[64];
                // The C library formats the decimal, so the decimal point follows the current C
                // locale.
                std::snprintf (text, sizeof (text), "%.1f", static_cast<double> (value) / static_cast<double> (row.Unit));
                return StringConverter::ToWide (text) + L" " + Messages[row.UnitKey];
            }

            return StringConverter::FromNumber (value) + L" " + Messages[plainUnitKey];
        }
    }

    bool UserInterface::HasExecutableExtension (const VolumePath& path) const
    {
        // The whole path is lowercased first, so 'A.EXE' matches; a path without an extension
        // gives an empty string and matches nothing.
        const wxString extension = wxFileName (wxString (std::wstring (path)).Lower()).GetExt();
        return extension == L"exe" || extension == L"sys" || extension == L"dll";
    }

    wxString UserInterface::SizeToString (uint64 size) const
    {
        static const UnitRow rows[] = {
            { 99 * PB, PB, false, "PB" },
            { PB, PB, true, "PB" },
            { 99 * TB, TB, false, "TB" },
            { TB, TB, true, "TB" },
            { 99 * GB, GB, false, "GB" },
            { GB, GB, true, "GB" },
            { 99 * MB, MB, false, "MB" },
            { MB, MB, true, "MB" },
            { KB, KB, false, "KB" }
        };
        return WithUnit (size, rows, sizeof (rows) / sizeof (rows[0]), "BYTE");
    }

    wxString UserInterface::SpeedToString (uint64 speed) const
    {
        // Speeds switch units earlier than sizes. Above 999 MB/s they read as decimal GB, so 1000
        // MB/s shows '1.0' GB/s (1000/1024 = 0.98, rounded). Above 9 MB/s they are whole MB, so
        // 500 MB/s shows '500'. Above 999 KB/s they are decimal MB, so 5 MB/s shows '5.0'.
        static const UnitRow rows[] = {
            { 99 * PB, PB, false, "PB_PER_SEC" },
            { PB, PB, true, "PB_PER_SEC" },
            { 99 * TB, TB, false, "TB_PER_SEC" },
            { TB, TB, true, "TB_PER_SEC" },
            { 99 * GB, GB, false, "GB_PER_SEC" },
            { 999 * MB, GB, true, "GB_PER_SEC" },
            { 9 * MB, MB, false, "MB_PER_SEC" },
            { 999 * KB, MB, true, "MB_PER_SEC" },
            { KB, KB, false, "KB_PER_SEC" }
        };
        return WithUnit (speed, rows, sizeof (rows) / sizeof (rows[0]), "B_PER_SEC");
    }

    wxString UserInterface::TimeSpanToString (uint64 seconds) const
    {
        // Each unit applies from two of that unit upward, with truncation: 7200 s is '2' hours but
        // 7199 s is '119' minutes, and 172799 s is '47' hours.
        if (seconds > 172799)
            return StringConverter::FromNumber (seconds / 86400) + L" " + Messages["DAYS"];
        if (seconds > 7199)
            return StringConverter::FromNumber (seconds / 3600) + L" " + Messages["HOURS"];
        if (seconds > 119)
            return StringConverter::FromNumber (seconds / 60) + L" " + Messages["MINUTES"];
        return StringConverter::FromNumber (seconds) + L" " + Messages["SECONDS"];
    }

    wxDateTime UserInterface::VolumeTimeToDateTime (uint64 volumeTime) const
    {
        // Volume times count 100 ns since 1601; the C library counts seconds since 1970.
        const uint64 secondsFrom1601To1970 = 11644473600ULL;
        // Integer division drops the sub-second part. The offset is subtracted in signed
        // arithmetic, so times before 1970 give a negative value instead of wrapping around.
        return wxDateTime (static_cast<time_t> (static_cast<int64> (volumeTime / 10000000) - static_cast<int64> (secondsFrom1601To1970)));
    }

    wxString UserInterface::VolumeTimeToString (uint64 volumeTime) const
    {
        return VolumeTimeToDateTime (volumeTime).Format();
    }

    wxString UserInterface::VolumeTypeToString (VolumeType::Enum type, VolumeProtection::Enum protection) const
    {
        switch (type)
        {
        case VolumeType::Normal:
            // A normal volume mounted with hidden-volume protection is the outer volume and is
            // named as such; any type other than normal or hidden shows '?'.
            return Messages[protection == VolumeProtection::HiddenVolumeReadOnly ? "OUTER" : "NORMAL"];

        case VolumeType::Hidden:
            return Messages["HIDDEN"];

        default:
            return L"?";
        }
    }
}
