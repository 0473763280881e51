#include "platform/SystemLog.h"

#include <syslog.h>

#include "platform/Mutex.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    namespace
    {
        // The C library keeps one log connection per process, and closelog
        // also forgets the identifier: another thread closing the log between
        // one thread's openlog and syslog would get that entry written under
        // the program file's name. Open, write and close go as one.
        Mutex& GetLogMutex ()
        {
            static Mutex LogMutex;
            return LogMutex;
        }

        bool ConnectionKept = false;
    }

    void SystemLog::KeepConnection ()
    {
        ScopeLock lock (GetLogMutex());
        openlog ("varnholde", LOG_PID | LOG_NDELAY, LOG_USER);
        ConnectionKept = true;
    }

    void SystemLog::WriteError (const std::string& error)
    {
        ScopeLock lock (GetLogMutex());

        if (!ConnectionKept)
            openlog ("varnholde", LOG_PID, LOG_USER);
        syslog (LOG_ERR, "%s", error.c_str());
        if (!ConnectionKept)
            closelog();
    }

    void SystemLog::WriteException (const std::exception& ex)
    {
        WriteError ("exception: " + StringConverter::ToSingle (StringConverter::ToExceptionString (ex)));
    }
}
