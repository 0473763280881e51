/*
 * Serves as the console application object: OnInit loads the language strings and parses the
 * command line into ParsedCommandLine, and OnRun acts on the parsed action. Only the version and
 * help actions are carried out; a failed parse and every other action end with exit status 1. Both
 * steps report exceptions through ShowError, which stays silent for a user abort.
 */
#include "main/ProvisionalUserInterface.h"

#include <iostream>

#include <wx/cmdline.h>
#include <wx/intl.h>
#include <wx/msgout.h>

#include "main/Application.h"
#include "main/CommandLineInterface.h"
#include "main/LanguageStrings.h"
#include "main/UserInterfaceException.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    bool ProvisionalUserInterface::OnInit ()
    {
        // The command-line parser prints its usage and errors through this.
        wxMessageOutput::Set (new wxMessageOutputStderr);

        try
        {
            // The application name also names the settings directory.
            SetAppName (L"Varnholde");
            SetClassName (L"Varnholde");

            Messages.Load();

            wxCmdLineParser parser (argc, argv);
            // OnRun dereferences ParsedCommandLine without a check, which is sound because
            // wxWidgets calls OnRun only after OnInit has returned true.
            ParsedCommandLine.reset (new CommandLineInterface (parser, UserInterfaceType::Text));
            return true;
        }
        catch (const std::exception& e)
        {
            ShowError (e);
            return false;
        }
    }

    int ProvisionalUserInterface::OnRun ()
    {
        try
        {
            switch (ParsedCommandLine->Action)
            {
            case CommandLineAction::ShowVersion:
                std::wcout << L"Varnholde 1.3" << std::endl;
                break;

            case CommandLineAction::ShowHelp:
                std::wcout << L"\n\n" << StringConverter::ToWide (CommandLineInterface::GetHelpText()) << std::flush;
                break;

            // The exit code is set here too, because this path returns before the common
            // assignment below.
            case CommandLineAction::NoAction:
                // The parser has printed its usage.
                Application::ProcessExitCode = 1;
                return 1;

            default:
                // The exception is caught just below, so an unsupported command prints its message
                // and exits with status 1.
                throw ErrorMessage (SRC_POS, _("This command is not available in this version."));
            }

            Application::ProcessExitCode = 0;
            return 0;
        }
        catch (const std::exception& e)
        {
            ShowError (e);
            Application::ProcessExitCode = 1;
            return 1;
        }
    }

    void ProvisionalUserInterface::ShowError (const std::exception& e)
    {
        // A user abort is the user's own choice, so nothing is printed, although the caller still
        // sets status 1.
        if (dynamic_cast<const UserAbort*> (&e))
            return;

        const ErrorMessage* message = dynamic_cast<const ErrorMessage*> (&e);
        // An ErrorMessage shows its own text; any other exception is turned into text by
        // StringConverter.
        std::wcerr << L"Error: " << (message ? message->MessageText.ToStdWstring() : StringConverter::ToExceptionString (e)) << std::endl;
    }
}
