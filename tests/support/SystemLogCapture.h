#ifndef VARNHOLDE_TESTS_SUPPORT_SYSTEMLOGCAPTURE_H
#define VARNHOLDE_TESTS_SUPPORT_SYSTEMLOGCAPTURE_H

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Varnholde
{
    // One entry as the C library sends it to /dev/log:
    // "<priority>Mmm dd hh:mm:ss identifier[pid]: text".
    struct SystemLogEntry
    {
        std::string Raw;
        bool WellFormed = false;     // the fields below are set only when true
        int Priority = -1;           // facility | severity
        std::string Identifier;
        pid_t Pid = -1;              // -1 when the entry names no process
        std::string Text;

        int Facility () const;       // LOG_USER, ...
        int Severity () const;       // LOG_ERR, ...
    };

    struct CapturedSystemLog
    {
        pid_t WriterPid = -1;
        std::vector<SystemLogEntry> Entries;   // in the order they arrived
        std::string Failure;                   // empty when the capture worked
    };

    // Runs writer in a child process that sees a /dev/log of its own: a
    // private mount namespace, a tmpfs over /dev and a datagram socket bound
    // at /dev/log, read by a thread of the child while writer runs. Returns
    // every entry received until writer returned. Needs root; nothing of the
    // machine's own /dev or system log is touched, and everything the child
    // made goes with it.
    CapturedSystemLog CaptureSystemLog (const std::function<void()>& writer);
}

#endif
