/*
 * Sets up the shared user interface and routes every message to the DoShow methods. Init must run
 * first: it names the application, loads the texts, starts Core, then reads the command line and
 * installs its preferences. Only after that does it choose how a sudo password is asked for,
 * connect the Core warning and mount events, and load any token library. The destructor undoes the
 * event connections and closes the token library. OnUnhandledException must be called from inside
 * a catch handler.
 */
#include "main/interface/UserInterface.h"

#include <string>
#include <vector>

#include <wx/cmdline.h>
#include <wx/intl.h>

#include "core/Core.h"
#include "core/CoreExceptions.h"
#include "core/VolumeEventArgs.h"
#include "main/application/Application.h"
#include "main/commandline/CommandLineInterface.h"
#include "main/commandline/PasswordArguments.h"
#include "main/texts/LanguageStrings.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemInfo.h"
#include "token/SecurityToken.h"

namespace Varnholde
{
    UserInterface::UserInterface ()
    {
    }

    UserInterface::~UserInterface ()
    {
        // Disconnects both events Init connected to this object, so that Core cannot call handlers
        // on a destroyed interface.
        Core->WarningEvent.Disconnect (this);
        Core->VolumeMountedEvent.Disconnect (this);

        // A destructor must not throw, so a failure to close the token library is dropped.
        try
        {
            if (SecurityToken::IsInitialized())
                SecurityToken::CloseLibrary();
        }
        catch (...) { }
    }

    void UserInterface::CheckMountRequirements () const
    {
        // A script gets no warnings here; the kernel check runs only for an interactive user.
        if (Preferences.NonInteractive)
            return;

        if (!SystemInfo::IsVersionAtLeast (2, 6, 24))
            ShowWarning (_("Your system uses an old version of the Linux kernel.\n\nDue to a bug in the Linux kernel, your system may stop responding when writing data to a Varnholde volume. This problem can be solved by upgrading the kernel to version 2.6.24 or later."));
    }

    void UserInterface::Init ()
    {
        // The application name also names the settings directory: set
        // before anything reads or writes settings.
        SetAppName (L"Varnholde");
        SetClassName (L"Varnholde");

        // Before the command line, whose errors use these texts.
        Messages.Load();

        Core->Init();
        // Before the command line: naming a volume left over asks the
        // elevated service, which sudo starts from this very program.
        Core->SetApplicationExecutablePath (Application::GetProgramPath());

        // The arguments array owns the strings that argumentVector points into, and it outlives
        // the parser, so those pointers stay valid while parsing.
        const wxArrayString arguments = CommandLineInterface::SeparateAttachedParameters (argv.GetArguments());
        std::vector<wxChar*> argumentVector;
        for (const wxString& argument : arguments)
            argumentVector.push_back (const_cast<wxChar*> (argument.wx_str()));
        wxCmdLineParser parser (static_cast<int> (argumentVector.size()), argumentVector.data());
        {
            // The passwords now sit in their secure buffers, or were refused.
            struct PasswordArgumentsEraser
            {
                // This runs when ReadCommandLine returns and also when it throws, so password
                // arguments are erased on both paths.
                ~PasswordArgumentsEraser () { PasswordArguments::EraseAll(); }
            } passwordArgumentsEraser;
            ParsedCommandLine = ReadCommandLine (parser, InterfaceType);
        }
        SetPreferences (ParsedCommandLine->Preferences);

        // A script cannot answer a password prompt: elevation that needs one
        // fails at once, and says why.
        struct AdminPasswordRequestHandler : public GetStringFunctor
        {
            void operator() (std::string&) override
            {
                throw ElevationFailed (SRC_POS, "sudo", 1,
                    StringConverter::ToSingle (_("sudo needs a password, which cannot be asked for with --non-interactive.").ToStdWstring()));
            }
        };

        // With --non-interactive, any sudo password prompt becomes an ElevationFailed exception
        // instead of a wait for input that never comes.
        if (Preferences.NonInteractive)
            Core->SetAdminPasswordCallback (SharedPtr<GetStringFunctor> (new AdminPasswordRequestHandler));
        else
            Core->SetAdminPasswordCallback (GetAdminPasswordRequestHandler());

        Core->WarningEvent.Connect (EventConnector<UserInterface> (this, &UserInterface::OnWarning));
        Core->VolumeMountedEvent.Connect (EventConnector<UserInterface> (this, &UserInterface::OnVolumeMounted));

        // An empty library path means no token support was asked for. A library that is already
        // initialized is not loaded a second time.
        if (!std::wstring (Preferences.SecurityTokenLibrary).empty() && !SecurityToken::IsInitialized())
        {
            try
            {
                InitSecurityTokenLibrary();
            }
            catch (const std::exception& e)
            {
                // In a script a library that fails to load ends the run. Interactively the error
                // is only shown.
                if (Preferences.NonInteractive)
                    throw;

                // Only token keyfiles need the library; the command may run without it.
                ShowError (e);
            }
        }
    }

    void UserInterface::OnUnhandledException ()
    {
        try
        {
            // The bare throw rethrows the exception currently being handled. Called with no active
            // exception, it ends the program through std::terminate.
            throw;
        }
        catch (const UserAbort&)
        {
        }
        catch (const std::exception& e)
        {
            ShowError (e);
        }
        catch (...)
        {
            ShowError (_("Unknown exception occurred."));
        }

        Yield();
        // The exit code is 1 for every exception, including a UserAbort, which shows no message.
        Application::ProcessExitCode = 1;
    }

    void UserInterface::OnVolumeMounted (EventArgs& args)
    {
        // The cast to a reference throws std::bad_cast if args is not a VolumeEventArgs.
        SharedPtr<VolumeInfo> mountedVolume = dynamic_cast<VolumeEventArgs&> (args).MountedVolume;

        // A volume without a mount point opens no window, even when the preference is set.
        if (Preferences.OpenExplorerWindowAfterMount && !std::wstring (mountedVolume->MountPoint).empty())
            OpenExplorerWindow (mountedVolume->MountPoint);
    }

    void UserInterface::OnWarning (EventArgs& args)
    {
        ShowWarning (dynamic_cast<ExceptionEventArgs&> (args).ReportedException);
    }

    void UserInterface::SetPreferences (const UserPreferences& preferences)
    {
        // The copy of the mount options is a deep one (MountOptions copies its parts).
        Preferences = preferences;
    }

    void UserInterface::ShowError (const std::exception& ex) const
    {
        // Only this overload hides a user abort; ShowInfo and ShowWarning show every exception
        // they are given.
        if (!dynamic_cast<const UserAbort*> (&ex))
            DoShowError (ExceptionToMessage (ex));
    }

    void UserInterface::ShowError (const char* languageStringKey) const
    {
        // The key is looked up in the texts that Init loaded through Messages.Load.
        DoShowError (Messages[languageStringKey]);
    }

    void UserInterface::ShowError (const wxString& message) const
    {
        DoShowError (message);
    }

    void UserInterface::ShowInfo (const std::exception& ex) const
    {
        DoShowInfo (ExceptionToMessage (ex));
    }

    void UserInterface::ShowInfo (const char* languageStringKey) const
    {
        DoShowInfo (Messages[languageStringKey]);
    }

    void UserInterface::ShowInfo (const wxString& message) const
    {
        DoShowInfo (message);
    }

    void UserInterface::ShowWarning (const std::exception& ex) const
    {
        DoShowWarning (ExceptionToMessage (ex));
    }

    void UserInterface::ShowWarning (const char* languageStringKey) const
    {
        DoShowWarning (Messages[languageStringKey]);
    }

    void UserInterface::ShowString (const wxString& str) const
    {
        DoShowString (str);
    }

    void UserInterface::ShowWarning (const wxString& message) const
    {
        DoShowWarning (message);
    }
}
