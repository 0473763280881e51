/*
 * Runs the self-test: platform and encryption tests, then checks of the string formatter, throwing
 * TestFailed at the first failure and reporting success at the end.
 */
#include "main/interface/UserInterface.h"

#include <wx/string.h>

#include "main/texts/StringFormatter.h"
#include "platform/PlatformExceptions.h"
#include "platform/PlatformSelfTest.h"
#include "volume/EncryptionSelfTest.h"

namespace Varnholde
{
    namespace
    {
        // True when the formatter refuses the format, as it must.
        bool FormatterRefuses (const wxString& format, StringFormatterArg arg0, StringFormatterArg arg1 = StringFormatterArg(),
            StringFormatterArg arg2 = StringFormatterArg())
        {
            // Only StringFormatterException counts as a refusal; any other exception propagates
            // out of the test.
            try
            {
                StringFormatter (format, arg0, arg1, arg2);
            }
            catch (const StringFormatterException&)
            {
                return true;
            }
            return false;
        }
    }

    void UserInterface::Test () const
    {
        // The platform tests report by return value, so a false result is turned into TestFailed
        // here.
        if (!PlatformSelfTest::TestAll())
            throw TestFailed (SRC_POS);

        EncryptionSelfTest::TestAll();
        if (GetPreferences().Verbose)
            ShowInfo (StringFormatter (_("Cipher implementation: {0}"), EncryptionSelfTest::GetCipherPathName()));

        // Every kind of argument the formatter takes, and an escaped brace.
        if (wxString (StringFormatter (L"{9} {8} {7} {6} {5} {4} {3} {2} {1} {0} {{0}}",
                "1", L"2", '3', L'4', 5, 6, 7, 8, 9, 10)) != L"10 9 8 7 6 5 4 3 2 1 {0}")
        {
            throw TestFailed (SRC_POS);
        }

        // The cases that must be refused: no argument for {1}, a third argument that is never
        // used, a stray closing brace, and a brace that is never closed.
        if (!FormatterRefuses (L"{0} {1}", 1))
            throw TestFailed (SRC_POS);

        if (!FormatterRefuses (L"{0} {1} {1}", 1, 2, 3))
            throw TestFailed (SRC_POS);

        if (!FormatterRefuses (L"{0} 1}", 1, 2))
            throw TestFailed (SRC_POS);

        if (!FormatterRefuses (L"{0} {1", 1, 2))
            throw TestFailed (SRC_POS);

        ShowInfo ("TESTS_PASSED");
    }
}
