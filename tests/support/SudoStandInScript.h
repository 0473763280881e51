#ifndef VARNHOLDE_TESTS_SUPPORT_SUDOSTANDINSCRIPT_H
#define VARNHOLDE_TESTS_SUPPORT_SUDOSTANDINSCRIPT_H

#include <string>

namespace Varnholde
{
    // The /bin/sh text of a stand-in for sudo as the program calls it:
    //     sudo -n -- PROGRAM --core-service              the probe
    //     sudo -S -p PROMPT -- PROGRAM --core-service     with a password
    // First it runs `preamble`, which may print what sudo prints before it
    // asks and may redefine show_prompt (given the prompt, it prints it to
    // standard error). The probe is refused as needing a password. Otherwise
    // it asks up to three times; after the right password it runs
    // `onSuccess` with "$@" being PROGRAM --core-service, after a wrong one it
    // says "Sorry, try again.", after the third it gives up, and at the end
    // of its input it fails; each time with sudo's words.
    std::string SudoStandInScript (const std::string& preamble, const std::string& rightPassword, const std::string& onSuccess);
}

#endif
