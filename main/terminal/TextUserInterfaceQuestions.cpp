/*
 * Implements the console's questions on top of AskString, which shows a prompt and reads one line
 * through ReadInputStreamLine. Each asking method loops until it gets an acceptable answer. A
 * refused value is reported through AcceptsTypedValue or ShowError and the question repeats. An
 * empty answer usually ends the question with a default or an empty result.
 * ConfirmOutputFileReplacement uses --force and non-interactive mode to decide whether an existing
 * file may be overwritten, and asks only when neither settles it.
 */
#include "main/terminal/TextUserInterface.h"

#include <cwctype>
#include <string>

#include <wx/intl.h>

#include "main/commandline/CommandLineInterface.h"
#include "main/texts/LanguageStrings.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"

// The console's questions: each answer one line of standard input, a
// refused one told and asked again.
namespace Varnholde
{
    bool TextUserInterface::AcceptsTypedValue (const std::function<void ()>& check) const
    {
        // Only ErrorMessage and SystemException become a false result; an exception of any other
        // type passes to the caller.
        try
        {
            check();
            return true;
        }
        catch (const ErrorMessage& e)
        {
            ShowError (e);
        }
        catch (const SystemException& e)
        {
            ShowError (e);
        }
        return false;
    }

    FilePath TextUserInterface::AskFilePath (const wxString& message) const
    {
        return FilePath (AskString (!message.empty() ? message : wxString (_("Enter filename: "))));
    }

    int TextUserInterface::AskSelection (int optionCount, int defaultOption) const
    {
        while (true)
        {
            wxString prompt = defaultOption == -1
                ? wxString (_("Select: "))
                : wxString (StringFormatter (_("Select [{0}]: "), defaultOption));

            std::wstring answer = AskString (prompt);

            // With optionCount 3 and default 2, an empty line gives 2 and "3" gives 3. "5" or "x"
            // shows an error and the question is asked again.
            if (answer.empty() && defaultOption != -1)
                return defaultOption;

            // A text that ToUInt32 refuses with ParameterIncorrect falls through to the same error
            // as a number out of range.
            try
            {
                int32 selection = static_cast<int32> (StringConverter::ToUInt32 (answer));
                if (selection >= 1 && selection <= optionCount)
                    return selection;
            }
            catch (const ParameterIncorrect&) { }

            ShowError (answer.empty() ? wxString (StringFormatter (_("Type a number from 1 to {0}."), optionCount))
                : wxString (StringFormatter (_("\"{0}\" is not one of the choices: type a number from 1 to {1}."), answer, optionCount)));
        }
    }

    std::wstring TextUserInterface::AskString (const wxString& message) const
    {
        ShowString (message);
        return ReadInputStreamLine().ToStdWstring();
    }

    SharedPtr<VolumePath> TextUserInterface::AskVolumePath (const wxString& message) const
    {
        // Absolute, as from the command line: the volume is then known by
        // one name to the list, to the dismount and to a second mount.
        const std::wstring answer = AskString (!message.empty() ? message : wxString (_("Enter volume path: ")));
        // An empty answer stays empty instead of being made absolute.
        return SharedPtr<VolumePath> (new VolumePath (answer.empty() ? answer : CommandLineInterface::ToAbsolutePath (answer).ToStdWstring()));
    }

    bool TextUserInterface::AskYesNo (const wxString& message, bool defaultYes, bool /* warning */) const
    {
        // The localized yes and no words are only shown. The answers accepted are y, n, yes and
        // no, in either case.
        const wxString prompt = StringFormatter (L"{0} (y={1}/n={2}) [{3}]: ",
            message, Messages["YES"], Messages["NO"], Messages[defaultYes ? "YES" : "NO"]);

        while (true)
        {
            const std::wstring answer = AskString (prompt);
            const bool single = answer.length() == 1;

            // The no-answers are checked first. An empty line takes the default, and any other
            // text, such as "maybe", asks again.
            if (single && towupper (answer[0]) == L'N')
                return false;
            if (wxString (answer).IsSameAs (L"no", false))
                return false;
            if (answer.empty() && !defaultYes)
                return false;
            if (single && towupper (answer[0]) == L'Y')
                return true;
            if (wxString (answer).IsSameAs (L"yes", false))
                return true;
            if (answer.empty() && defaultYes)
                return true;
        }
    }

    std::unique_ptr<OutputFile> TextUserInterface::AskOutputFile (const struct stat* excluded) const
    {
        while (true)
        {
            const FilePath path = AskFilePath();
            // An empty path ends the question with a null file instead of an error.
            if (std::wstring (path).empty())
                return std::unique_ptr<OutputFile>();

            std::unique_ptr<OutputFile> file;
            // The OutputFile constructor does the checking and receives excluded unchanged. If it
            // refuses, the reason is shown and the path is asked again.
            if (AcceptsTypedValue ([&] { file.reset (new OutputFile (path, excluded)); }))
                return file;
        }
    }

    void TextUserInterface::ConfirmOutputFileReplacement (const OutputFile& file, bool forceReplaces) const
    {
        // There is nothing to confirm for a new file, or when the caller lets --force replace and
        // --force was given.
        if (!file.Exists() || (forceReplaces && ParsedCommandLine->Force))
            return;

        const std::wstring path = file.GetPath();
        // A script cannot answer, so it gets an error. The error names --force only where --force
        // would have replaced the file.
        if (GetPreferences().NonInteractive)
        {
            throw ErrorMessage (SRC_POS, forceReplaces
                ? StringFormatter (_("The file \"{0}\" already exists. Use --force to replace it."), path)
                : StringFormatter (_("The file \"{0}\" already exists."), path));
        }

        // Declining aborts the whole command instead of returning.
        if (!AskYesNo (StringFormatter (_("The file \"{0}\" already exists. Overwrite it?"), path), false, true))
            throw UserAbort (SRC_POS);
    }
}
