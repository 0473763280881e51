#include "platform/SystemLog.h"

#include <syslog.h>

#include "platform/Mutex.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    void SystemLog::WriteError (const std::string& error)
    {
        // The C library keeps one log connection per process, and closelog
        // also forgets the identifier: another thread closing the log between
        // this thread's openlog and syslog would get this entry written under
        // the program file's name. Open, write and close go as one.
        static Mutex LogMutex;
        ScopeLock lock (LogMutex);

        openlog ("varnholde", LOG_PID, LOG_USER);
        syslog (LOG_ERR, "%s", error.c_str());
        closelog();
    }

    void SystemLog::WriteException (const std::exception& ex)
    {
        WriteError ("exception: " + StringConverter::ToSingle (StringConverter::ToExceptionString (ex)));
    }
}
