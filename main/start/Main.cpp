#include <clocale>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <wx/init.h>

#include "core/service/CoreService.h"
#include "main/application/Application.h"
#include "main/commandline/PasswordArguments.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/CoreDumps.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "volume/EncryptionThreadPool.h"

using namespace Varnholde;

namespace
{
    // The end-of-run actions must not change the exit status.
    void StopEncryptionThreadPoolQuietly ()
    {
        try
        {
            EncryptionThreadPool::Stop();
        }
        catch (...) { }
    }

    void StopCoreServiceQuietly ()
    {
        try
        {
            CoreService::Stop();
        }
        catch (...) { }
    }

    // Runs an end-of-run action when the block that armed it is left, also by an exception.
    class EndOfRunAction
    {
    public:
        explicit EndOfRunAction (void (*action) ()) : Action (action) { }
        EndOfRunAction (const EndOfRunAction&) = delete;
        EndOfRunAction& operator= (const EndOfRunAction&) = delete;
        ~EndOfRunAction () { Action(); }

    private:
        void (*Action) ();
    };

    // The arguments as wide texts, decoded in the locale the process has set
    // up, the one every other text of the program is converted in: the
    // library's own decoding asks the environment's locale, which may be
    // missing and then garbles everything beyond ASCII. Password values are
    // not among them (PasswordArguments).
    class WideArguments
    {
    public:
        WideArguments (int argc, char** argv)
        {
            for (int i = 0; i < argc; ++i)
                Texts.push_back (StringConverter::ToWide (PasswordArguments::GetParserArgument (i, argv[i])));
            for (std::wstring& text : Texts)
                Pointers.push_back (&text[0]);
            Pointers.push_back (nullptr);
        }

        wchar_t** GetVector () { return Pointers.data(); }

    private:
        std::vector<std::wstring> Texts;
        std::vector<wchar_t*> Pointers;
    };
}

int main (int argc, char** argv)
{
    try
    {
        // Every process of the program may hold a secret: each is forked
        // from this one or is this program again, elevated.
        ForbidCoreDumps();
        Application::PrefixSearchPath();
    }
    catch (...)
    {
        // Without it the external programs would be looked up where the caller says.
        return 1;
    }

    if (argc > 1 && std::string (argv[1]) == "--core-service")
    {
        try
        {
            CoreService::ProcessElevatedRequests();
            return 0;
        }
        catch (...)
        {
            return 1;
        }
    }

    std::unique_ptr<WideArguments> arguments;
    try
    {
        // Taken aside before anything copies the arguments; no process
        // forked from here on (the core service, the volume servers) has
        // them, nor shows them in its argument list.
        PasswordArguments::TakeFrom (argc, argv);
        arguments.reset (new WideArguments (argc, argv));
    }
    catch (const StringConversionFailed&)
    {
        const char* locale = std::setlocale (LC_CTYPE, nullptr);
        std::cerr << "Error: The command line holds text that is not valid in the current locale (" << (locale ? locale : "C")
            << "). Check the arguments, or set LANG or LC_ALL to the locale they are written in." << std::endl;
        return 1;
    }
    catch (const std::exception& e)
    {
        std::wcerr << StringConverter::ToExceptionString (e) << std::endl;
        return 1;
    }

    try
    {
        CoreService::Start();
        EndOfRunAction stopCoreService (StopCoreServiceQuietly);

        EncryptionThreadPool::Start();
        EndOfRunAction stopEncryptionThreadPool (StopEncryptionThreadPoolQuietly);

        Application::Initialize (UserInterfaceType::Text);
        Application::ProcessExitCode = 1;

        if (wxEntry (argc, arguments->GetVector()) == 0)
            Application::ProcessExitCode = 0;
    }
    catch (const ErrorMessage& e)
    {
        std::wcerr << e.MessageText.ToStdWstring() << std::endl;
        return 1;
    }
    catch (const SystemException& e)
    {
        std::wstringstream message;
        message << e.what() << std::endl << e.GetSystemText();
        if (!e.GetSubject().empty())
            message << std::endl << e.GetSubject();

        std::wcerr << message.str() << std::endl;
        return 1;
    }
    catch (const std::exception& e)
    {
        std::stringstream message;
        message << StringConverter::GetTypeName (typeid (e)) << std::endl << e.what() << std::endl;
        std::cerr << message.str() << std::endl;
        return 1;
    }

    return Application::ProcessExitCode;
}
