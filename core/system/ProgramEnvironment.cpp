#include "core/system/ProgramEnvironment.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        const char* const ProgramVariables[] = { "SUDO_UID", "SUDO_GID", "VARNHOLDE_MOUNT_PREFIX", "TMPDIR" };

        // Null until Isolate; then what the program's variables held, made
        // once and never destroyed: the values Get gave out stay valid, and
        // forked servers read it until their end.
        const std::map<std::string, std::string>* KeptVariables = nullptr;

        // A name such as "en_US.UTF-8" or "de_DE@euro": nothing that the C
        // library could take for a path. "C" and "POSIX" convert no text
        // beyond ASCII, which paths may hold.
        bool IsPlainLocaleName (const char* name)
        {
            const size_t maxLength = 64;
            if (!name || std::strlen (name) > maxLength || std::strcmp (name, "C") == 0 || std::strcmp (name, "POSIX") == 0)
                return false;

            const std::string text (name);
            const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
            return !text.empty() && letters.find (text[0]) != std::string::npos
                && text.find_first_not_of (letters + "0123456789_.@-") == std::string::npos;
        }

        // Loaded afresh from the system's own locales: the one in use may
        // have come from a directory the caller named (LOCPATH).
        bool UseLocale (const std::string& name)
        {
            std::setlocale (LC_ALL, "C");
            return std::setlocale (LC_ALL, name.c_str()) != nullptr;
        }

        void SetVariable (const char* name, const std::string& value)
        {
            if (setenv (name, value.c_str(), 1) == -1)
                throw SystemException (SRC_POS, StringConverter::ToWide (name));
        }
    }

    const char* const ProgramEnvironment::SystemSearchPath = "/usr/sbin:/usr/bin:/sbin:/bin";
    const char* const ProgramEnvironment::FallbackLocale = "C.UTF-8";

    const char* ProgramEnvironment::Get (const char* variableName)
    {
        if (!KeptVariables)
            return std::getenv (variableName);

        const auto kept = KeptVariables->find (variableName);
        return kept == KeptVariables->end() ? nullptr : kept->second.c_str();
    }

    bool ProgramEnvironment::GetId (const char* variableName, uint32& id)
    {
        const char* text = Get (variableName);
        if (!text)
            return false;

        try
        {
            const uint64 number = StringConverter::ToUInt64 (text);
            // The all-ones id means "no change" to chown.
            if (number >= 0xFFFFFFFF)
                return false;

            id = static_cast<uint32> (number);
            return true;
        }
        catch (const ParameterIncorrect&)
        {
            return false;
        }
    }

    void ProgramEnvironment::Isolate ()
    {
        // A second isolation would find the program's variables cleared
        // (the ids of the user who ran sudo among them) and take that for
        // what the user set.
        if (KeptVariables)
            throw AlreadyInitialized (SRC_POS);

        std::map<std::string, std::string>* kept = new std::map<std::string, std::string>;
        for (const char* name : ProgramVariables)
        {
            if (const char* value = std::getenv (name))
                (*kept)[name] = value;
        }

        const char* const localeInUse = std::setlocale (LC_CTYPE, nullptr);
        std::string locale = IsPlainLocaleName (localeInUse) ? localeInUse : FallbackLocale;

        KeptVariables = kept;
        if (clearenv() != 0)
            throw SystemException (SRC_POS);

        if (!UseLocale (locale))
        {
            // Without it the process would go on in "C", which converts no
            // text beyond ASCII.
            locale = FallbackLocale;
            if (!UseLocale (locale))
                throw NotApplicable (SRC_POS, StringConverter::ToWide (locale));
        }

        SetVariable ("PATH", SystemSearchPath);
        SetVariable ("LANG", locale);
    }
}
