#include "tests/support/SudoStandInScript.h"

namespace Varnholde
{
    std::string SudoStandInScript (const std::string& preamble, const std::string& rightPassword, const std::string& onSuccess)
    {
        return "#!/bin/sh\n"
            "show_prompt () { printf '%s' \"$1\" >&2; }\n"
            + preamble + "\n"
            "[ \"$1\" = -n ] && { echo 'sudo: a password is required' >&2; exit 1; }\n"
            "prompt=$3\n"
            "shift 4\n"
            "for attempt in 1 2 3; do\n"
            "    show_prompt \"$prompt\"\n"
            "    IFS= read -r line || { echo >&2; echo 'sudo: no password was provided' >&2; exit 1; }\n"
            "    if [ \"$line\" = '" + rightPassword + "' ]; then\n"
            "        " + onSuccess + "\n"
            "    fi\n"
            "    [ $attempt = 3 ] || echo 'Sorry, try again.' >&2\n"
            "done\n"
            "echo 'sudo: 3 incorrect password attempts' >&2\n"
            "exit 1\n";
    }
}
