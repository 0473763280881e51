#ifndef VARNHOLDE_TESTS_SUPPORT_SYSTEMPROGRAMRECORDER_H
#define VARNHOLDE_TESTS_SUPPORT_SYSTEMPROGRAMRECORDER_H

#include <map>
#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    // The system's own programs of the names given, seen through scripts
    // that keep the environment each run was started with, for code that
    // finds its programs in the system's directories alone (a fixed PATH),
    // as root through sudo too. The calling process moves into a private
    // mount namespace (EnterPrivateMountNamespace) and, while the object
    // lives, sees /usr/bin and /usr/sbin with the scripts in front (an
    // overlay); so do the processes it starts. A script keeps its
    // environment as /proc shows it, before the shell adds anything, then
    // runs a copy of the real program with the same arguments, or ends with
    // 0 where the system has none (xterm).
    //     SystemProgramRecorder programs ({ "mount", "losetup" });
    //     ... programs.GetEnvironments ("mount") ...
    class SystemProgramRecorder
    {
    public:
        typedef std::map<std::string, std::string> Environment;

        explicit SystemProgramRecorder (const std::vector<std::string>& names);
        SystemProgramRecorder (const SystemProgramRecorder&) = delete;
        SystemProgramRecorder& operator= (const SystemProgramRecorder&) = delete;
        ~SystemProgramRecorder ();

        // The environment of every run of that program so far, in no particular order.
        std::vector<Environment> GetEnvironments (const std::string& name) const;
        // Runs of all the programs so far.
        size_t CountRuns () const;

    private:
        TemporaryDirectory Directory;
        std::vector<std::string> Overlaid;
    };
}

#endif
