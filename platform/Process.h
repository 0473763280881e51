#ifndef VARNHOLDE_PLATFORM_PROCESS_H
#define VARNHOLDE_PLATFORM_PROCESS_H

#include <list>
#include <string>
#include <vector>

#include "platform/Buffer.h"
#include "platform/ProcessExecFunctor.h"
#include "platform/SourcePosition.h"

namespace Varnholde
{
    class Process
    {
    public:
        // Runs processName, found through PATH, with a fixed argument vector
        // (never through a shell), and returns what it wrote to its standard
        // output.
        //  - arguments: at most 31; more are ParameterTooLarge before anything
        //    is started.
        //  - timeOut: milliseconds of quiet after which TimeOut leaves the
        //    call and the child runs on; -1 for none. Quiet is counted in
        //    polling cycles of 200 ms that bring no output, added up over the
        //    call, so a child that writes at least every 200 ms never times out.
        //  - execFunctor: run in the child instead of a program; processName
        //    then only names the command in ExecutedProcessFailed.
        //  - inputData: fed to the child's standard input while its output is
        //    collected; without it the child reads /dev/null.
        // An exception thrown in the child before or instead of the program
        // (the program cannot be started, the functor throws) is raised here
        // with its own class. A non-zero exit status, or an end by a signal
        // (exit code 1), is ExecutedProcessFailed with what the child wrote to
        // its standard error.
        //
        // The calling process ignores SIGPIPE (see ProcessStartup.h), so a
        // child that stops reading its input ends the feeding, not the caller;
        // the started program gets the default handling of SIGPIPE back.
        // Once the child has ended, what it left in its pipes is collected,
        // but the call does not wait for the pipes to close: processes the
        // child started may hold them open.
        static std::string Execute (const std::string& processName, const std::list<std::string>& arguments,
            int timeOut = -1, ProcessExecFunctor* execFunctor = nullptr, const Buffer* inputData = nullptr);

        // Closes every descriptor of the calling process but the ones kept
        // (negative entries stand for none): a fork that lives on, such as
        // the FUSE server and its watcher, keeps none of its parent's.
        // SystemException at the position given when the kernel refuses.
        static void CloseDescriptorsExcept (std::vector<int> kept, const SourcePosition& position);

    private:
        Process () = delete;
    };
}

#endif
