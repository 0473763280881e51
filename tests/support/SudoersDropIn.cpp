/*
 * Writes the sudoers content to a draft beside its final name and checks it with visudo. Only then
 * does it rename the draft into /etc/sudoers.d, so the final name only ever holds a checked file.
 * The process id and the process-wide counter keep the names of concurrent processes and instances
 * apart.
 */
#include "tests/support/SudoersDropIn.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/Process.h"

namespace Varnholde
{
    int SudoersDropIn::Count = 0;

    SudoersDropIn::SudoersDropIn (const std::string& content)
        : Path ("/etc/sudoers.d/varnholde_test_" + std::to_string (getpid()) + "_" + std::to_string (++Count))
    {
        const std::string draft = Path + "_draft";
        {
            std::ofstream file (draft);
            file << content;
        }
        chmod (draft.c_str(), 0440);
        try
        {
            Process::Execute ("visudo", { "-c", "-q", "-f", draft });
        }
        catch (...)
        {
            // A draft that visudo rejected is removed before the error goes on.
            unlink (draft.c_str());
            throw;
        }
        rename (draft.c_str(), Path.c_str());
    }

    SudoersDropIn::~SudoersDropIn ()
    {
        unlink (Path.c_str());
    }
}
