#include "main/terminal/TextUserInterface.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <wx/convauto.h>
#include <wx/intl.h>
#include <wx/msgout.h>

#include "core/system/RandomNumberGenerator.h"
#include "main/application/Application.h"
#include "main/commandline/CommandLineInterface.h"
#include "main/application/DeferredTermination.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/Memory.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        const int TerminationSignals[] = { SIGHUP, SIGINT, SIGQUIT, SIGTERM };

        // What the signal handler may touch: plain data, written only while
        // EchoSuppressed is 0, so the handler never sees it half-written.
        struct termios TerminalAttributesBeforeSuppression;
        volatile sig_atomic_t EchoSuppressed = 0;

        // Async-signal-safe: restores the terminal as it was before echo was
        // turned off and ends the process at once, as a failed run.
        extern "C" void RestoreTerminalOnSignal (int)
        {
            if (EchoSuppressed)
                tcsetattr (STDIN_FILENO, TCSANOW, &TerminalAttributesBeforeSuppression);

            _exit (1);
        }
    }

    TextUserInterface::TextUserInterface ()
    {
        struct sigaction action = { };
        action.sa_handler = RestoreTerminalOnSignal;
        action.sa_flags = 0;
        sigemptyset (&action.sa_mask);
        for (int signalNumber : TerminationSignals)
            sigaction (signalNumber, &action, nullptr);

        struct stat statData;
        if (fstat (STDIN_FILENO, &statData) == -1)
            return;

        // Unbuffered, before anything is read: the C library's buffer would
        // keep each typed line, a password among them, after the line the
        // console read it into is wiped. A terminal's line waits in the
        // kernel until read.
        setvbuf (stdin, nullptr, _IONBF, 0);
        StandardInput.Attach (stdin);
        FInputStream.reset (new wxFFileInputStream (StandardInput));
        TextInputStream.reset (new wxTextInputStream (*FInputStream, L" \t", wxConvAuto()));
    }

    TextUserInterface::~TextUserInterface ()
    {
        try
        {
            if (RandomNumberGenerator::IsRunning())
                RandomNumberGenerator::Stop();
        }
        catch (...) { }

        for (int signalNumber : TerminationSignals)
            signal (signalNumber, SIG_DFL);

        TextInputStream.reset();
        FInputStream.reset();
        StandardInput.Detach();
    }

    TextUserInterface::TerminalEchoSuppression::~TerminalEchoSuppression ()
    {
        if (!Suppressed)
            return;

        try
        {
            SetTerminalEcho (true);
        }
        catch (...) { }
    }

    void TextUserInterface::TerminalEchoSuppression::Restore ()
    {
        Suppressed = false;
        SetTerminalEcho (true);
    }

    namespace
    {
        // Some texts name their kind themselves ("Error: ...", "WARNING: ..."):
        // the console's own prefix is not put in front a second time.
        std::wstring WithPrefix (const wchar_t* prefix, const wxString& message)
        {
            const wxString ownPrefix (prefix);
            if (message.Left (ownPrefix.length()).IsSameAs (ownPrefix, false))
                return message.ToStdWstring();
            return ownPrefix.ToStdWstring() + message.ToStdWstring();
        }
    }

    void TextUserInterface::DoShowError (const wxString& message) const
    {
        std::wcerr << WithPrefix (L"Error: ", message) << std::endl;
    }

    void TextUserInterface::DoShowInfo (const wxString& message) const
    {
        std::wcout << message.ToStdWstring() << std::endl;
    }

    void TextUserInterface::DoShowString (const wxString& str) const
    {
        std::wcout << str.ToStdWstring();
    }

    void TextUserInterface::DoShowWarning (const wxString& message) const
    {
        std::wcerr << WithPrefix (L"Warning: ", message) << std::endl;
    }

    void TextUserInterface::EraseLine (wxString& line)
    {
        for (wxString::iterator character = line.begin(); character != line.end(); ++character)
            *character = L' ';
    }

    SharedPtr<GetStringFunctor> TextUserInterface::GetAdminPasswordRequestHandler ()
    {
        struct AdminPasswordRequestHandler : public GetStringFunctor
        {
            explicit AdminPasswordRequestHandler (TextUserInterface* userInterface) : UI (userInterface) { }

            void operator() (std::string& password) override
            {
                UI->ShowString (_("Enter your user password or administrator password: "));
                UI->ReadSecretLine (password);
            }

            TextUserInterface* UI;
        };

        return SharedPtr<GetStringFunctor> (new AdminPasswordRequestHandler (this));
    }

    bool TextUserInterface::OnInit ()
    {
        // The command-line parser prints its usage and errors through this.
        wxMessageOutput::Set (new wxMessageOutputStderr);

        InterfaceType = UserInterfaceType::Text;
        try
        {
            Init();
        }
        catch (const std::exception& e)
        {
            ShowError (e);
            return false;
        }
        return true;
    }

    int TextUserInterface::OnRun ()
    {
        try
        {
            // A command that completes may still have told of a failure
            // that does not end it (a file-manager window that did not
            // open), and set the exit status for a script to see.
            Application::ProcessExitCode = 0;
            if (ProcessCommandLine())
                return Application::ProcessExitCode;
        }
        catch (const std::exception& e)
        {
            ShowError (e);
        }

        Application::ProcessExitCode = 1;
        return 1;
    }

    void TextUserInterface::ReadInputStreamLine (wxString& line) const
    {
        // A prompt has no line end: it must reach the screen before the read blocks.
        std::wcout.flush();

        if (!TextInputStream || ferror (stdin))
            throw UserAbort (SRC_POS);
        if (feof (stdin))
            ThrowEndOfInput();

        // A question in the middle of work that defers termination (the
        // password sudo needs for a mount) still ends on Ctrl+C. A terminal
        // hands over one line per read, so no typed line waits unseen in the
        // stream's buffer meanwhile.
        if (isatty (STDIN_FILENO))
            DeferredTermination::WaitForInput (STDIN_FILENO);

        // Swapped in, not copied: a typed secret leaves no copy behind here.
        wxString readLine (TextInputStream->ReadLine());
        line.swap (readLine);

        if (ferror (stdin))
            throw UserAbort (SRC_POS);
        if (line.empty() && feof (stdin))
            ThrowEndOfInput();
    }

    void TextUserInterface::ThrowEndOfInput () const
    {
        // At a terminal the error goes below the question it answers.
        if (isatty (STDOUT_FILENO))
            ShowString (L"\n");
        throw EndOfInput (SRC_POS);
    }

    wxString TextUserInterface::ReadInputStreamLine () const
    {
        wxString line;
        ReadInputStreamLine (line);
        return line;
    }

    void TextUserInterface::ReadSecretLine (const std::function<void (const wxString& line)>& take) const
    {
        wxString line;
        try
        {
            ReadInputStreamLine (line);
            take (line);
        }
        catch (...)
        {
            EraseLine (line);
            throw;
        }

        EraseLine (line);
    }

    void TextUserInterface::ReadSecretLine (std::string& secret) const
    {
        TerminalEchoSuppression echoSuppression;

        ReadSecretLine ([this, &secret] (const wxString& line) {
            ShowString (L"\n");

            // The conversion's own error would carry the text as its subject.
            // Its wide copy of the secret is erased like the line itself.
            std::wstring wideLine (line.wc_str(), line.length());
            secret.clear();
            StringConverter::ToSingle (wideLine, secret, true);
            Memory::Erase (&wideLine[0], wideLine.size() * sizeof (wchar_t));
            if (secret.empty() && !line.empty() && line[0] != L'\0')
                throw StringConversionFailed (SRC_POS);
        });

        echoSuppression.Restore();
    }

    void TextUserInterface::SetTerminalEcho (bool enable)
    {
        if (ParsedCommandLine && ParsedCommandLine->DisplayPassword)
            return;

        struct termios attributes;
        if (tcgetattr (STDIN_FILENO, &attributes) != 0)
            return;

        if (enable)
        {
            attributes.c_lflag |= ECHO;
        }
        else
        {
            if (!EchoSuppressed)
            {
                TerminalAttributesBeforeSuppression = attributes;
                // The handler must never see the flag before the attributes.
                std::atomic_signal_fence (std::memory_order_seq_cst);
                EchoSuppressed = 1;
            }
            attributes.c_lflag &= ~ECHO;
        }

        if (tcsetattr (STDIN_FILENO, TCSANOW, &attributes) != 0)
            throw SystemException (SRC_POS);

        if (enable)
            EchoSuppressed = 0;
    }
}
