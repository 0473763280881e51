#ifndef VARNHOLDE_MAIN_PASSWORDARGUMENTS_H
#define VARNHOLDE_MAIN_PASSWORDARGUMENTS_H

namespace Varnholde
{
    // Overwrites with zero bytes, in the process's own argument memory (what
    // /proc/PID/cmdline and ps show, and what every fork inherits), the values
    // of the password options: -p VALUE, -pVALUE, and --password,
    // --new-password and --protection-password, each with "=VALUE" or with
    // the value as the next argument. Nothing after "--" is an option. Call it
    // once the arguments have been copied and before any fork.
    void BlankPasswordArguments (int argc, char** argv);
}

#endif
