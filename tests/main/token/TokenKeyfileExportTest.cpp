// An export of a token keyfile in non-interactive mode never replaces an
// existing file: it may be the only keyfile of a volume. The token is
// logged in by the test (a script cannot type a PIN); the console reads
// its answers from a file in a child process of its own.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/texts/LanguageStrings.h"
#include "main/terminal/TextUserInterface.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/StringConverter.h"
#include "tests/support/ChildWait.h"
#include "tests/support/SoftHsmFixture.h"
#include "tests/support/TemporaryDirectory.h"
#include "token/SecurityToken.h"

namespace Varnholde
{
    namespace
    {
        // The same PIN initializes the token and is handed back by FixedPin, so the login succeeds
        // without a prompt.
        const std::string TokenPin = "export pin 5";

        struct FixedPin : public GetPinFunctor
        {
            // Supplies the PIN in place of asking a user.
            void operator() (std::string& pin) override { pin = TokenPin; }
        };

        struct NoWarnings : public SendExceptionFunctor
        {
            // Discards every exception passed to it.
            void operator() (const Exception&) override { }
        };

        std::string ReadFile (const std::string& path)
        {
            std::ifstream file (path, std::ios::binary);
            return std::string ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
        }
    }

    TEST (TokenKeyfileExportTest, ScriptNeverReplacesAnExistingFile)
    {
        // The texts the console prints are loaded before it runs.
        Messages.Load();
        SoftHsmFixture tokens;
        const unsigned long slot = tokens.InitializeToken ("Export Card", TokenPin);
        TemporaryDirectory directory;
        const std::string existing = directory / "existing.key";
        std::ofstream (existing) << "the only keyfile of a volume";
        const std::string input = directory / "input", output = directory / "output", error = directory / "error";
        const std::string result = directory / "result";
        // Only the token path and the existing file's name are given, with no answer to an
        // overwrite question.
        std::ofstream (input) << "token://slot/" << slot << "/file/k\n" << existing << "\n";

        // The child runs the console with its standard input, output and error moved to files. A
        // failure to open or redirect any of them ends it with status 2.
        const pid_t child = fork();
        if (child == 0)
        {
            const int in = open (input.c_str(), O_RDONLY);
            const int out = open (output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open (error.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in == -1 || out == -1 || err == -1 || dup2 (in, 0) == -1 || dup2 (out, 1) == -1 || dup2 (err, 2) == -1)
                _exit (2);

            std::string outcome = "no exception";
            try
            {
                SecurityToken::InitLibrary (SoftHsmFixture::ModulePath, std::unique_ptr<GetPinFunctor> (new FixedPin),
                    std::unique_ptr<SendExceptionFunctor> (new NoWarnings));
                // A keyfile named "k" holding "key" is stored on the token before the export asks
                // for it.
                SecurityToken::CreateKeyfile (slot, { 'k', 'e', 'y' }, "k");

                TextUserInterface userInterface;
                UserPreferences preferences;
                preferences.NonInteractive = true;
                userInterface.SetPreferences (preferences);
                userInterface.ExportSecurityTokenKeyfile();
            }
            catch (const std::exception& e)
            {
                // The outcome names the exception's dynamic type, plus the user text when it is an
                // ErrorMessage.
                outcome = StringConverter::GetTypeName (typeid (e)) + ": ";
                if (const ErrorMessage* message = dynamic_cast<const ErrorMessage*> (&e))
                    outcome += StringConverter::ToSingle (message->MessageText.ToStdWstring());
            }
            // Runs whether or not the export threw.
            SecurityToken::CloseLibrary();
            // _exit does not flush the streams, so the wide output is written out before it.
            std::wcout.flush();
            std::ofstream (result) << outcome;
            _exit (0);
        }

        // A bounded wait; -1 means the child did not end in time, and the file checks would be
        // meaningless.
        if (WaitForChildOrKill (child, 20000) == -1)
            FAIL() << "the export did not end";

        // The export must end with the "already exists" message and no overwrite question; the
        // error output is shown if it differs.
        EXPECT_EQ ("Varnholde::ErrorMessage: The file \"" + existing + "\" already exists.", ReadFile (result)) << ReadFile (error);
        EXPECT_EQ ("the only keyfile of a volume", ReadFile (existing));
        // Only the path and filename prompts appear, so the existing file was refused without
        // asking.
        EXPECT_EQ ("Enter security token keyfile path: Enter filename: ", ReadFile (output));
    }
}
