#ifndef VARNHOLDE_PLATFORM_SYSTEMLOG_H
#define VARNHOLDE_PLATFORM_SYSTEMLOG_H

#include <exception>
#include <string>

namespace Varnholde
{
    // Errors of code that runs without a terminal (the FUSE server, the
    // encryption workers) go to the system log: identifier "varnholde" with
    // the process id, facility user, priority error. Texts are written as
    // they are; they must hold no secret.
    class SystemLog
    {
    public:
        // Connects to the log now and keeps the connection for the life of
        // the process, for a process that will no longer reach the log by
        // its name (/dev/log).
        static void KeepConnection ();
        // Reports nothing when the log cannot be reached.
        static void WriteError (const std::string& error);
        // "exception: " and the exception's text. A text that the current
        // locale cannot express throws StringConversionFailed, and nothing is
        // written.
        static void WriteException (const std::exception& ex);

    private:
        SystemLog () = delete;
    };
}

#endif
