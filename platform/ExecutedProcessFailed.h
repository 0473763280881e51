#ifndef VARNHOLDE_PLATFORM_EXECUTEDPROCESSFAILED_H
#define VARNHOLDE_PLATFORM_EXECUTEDPROCESSFAILED_H

#include "platform/Exception.h"
#include "platform/PlatformBase.h"

namespace Varnholde
{
    // A child process ended with a non-zero status or through a signal
    // (ExitCode 1 then). ErrorOutput is what the child wrote to its standard
    // error. Subject stays empty.
    class ExecutedProcessFailed : public Exception
    {
    public:
        ExecutedProcessFailed () : ExitCode (0) { }
        ExecutedProcessFailed (const std::string& message, const std::string& command, int64 exitCode, const std::string& errorOutput)
            : Exception (message), Command (command), ExitCode (exitCode), ErrorOutput (errorOutput) { }
        ExecutedProcessFailed (const ExecutedProcessFailed&) = default;
        ExecutedProcessFailed& operator= (const ExecutedProcessFailed&) = default;

        Exception* Clone () const override;
        [[noreturn]] void Throw () const override;
        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;
        static Serializable* CreateInstance ();

        const std::string& GetCommand () const { return Command; }
        int64 GetExitCode () const { return ExitCode; }
        const std::string& GetErrorOutput () const { return ErrorOutput; }

    protected:
        std::string Command;
        int64 ExitCode;
        std::string ErrorOutput;
    };
}

#endif
