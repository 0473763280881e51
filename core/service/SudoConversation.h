#ifndef VARNHOLDE_CORE_SERVICE_SUDOCONVERSATION_H
#define VARNHOLDE_CORE_SERVICE_SUDOCONVERSATION_H

#include <memory>
#include <string>

#include "core/service/CoreServiceRequest.h"
#include "platform/Pipe.h"

namespace Varnholde
{
    // The service process's talk with sudo that starts the elevated service
    // ("sudo ... PROGRAM --core-service"): sudo's prompts answered with the
    // administrator's password, its refusals and its words passed on, the
    // elevated service's ready code awaited, and every sudo reaped.
    //
    // A sudo that refused a password keeps waiting for the next one, which
    // the next elevation brings: sudo itself counts the tries. A probe
    // (FastElevation) never gives sudo a password.
    //
    // Called from one thread at a time, like the service process's requests.
    class SudoConversation
    {
    public:
        // The elevated service that sudo started: the pipes to it, both
        // blocking, and what sudo said besides asking for the password (a
        // warning of its own, a lecture), empty when it said nothing else.
        struct ElevatedService
        {
            std::unique_ptr<Pipe> RequestPipe;
            std::unique_ptr<Pipe> ResponsePipe;
            std::string Messages;
        };

        // Throws ElevationFailed when sudo refused the password, when the
        // probe's sudo says that it needs one, or when sudo did not start the
        // service; ElevationRefused when no password can change sudo's
        // answer (a refusal of its own, a signal, an error, no end in time),
        // with how it ended; the child's exception when sudo could not be run.
        static ElevatedService Elevate (const CoreServiceRequest& request);

        // Kills and reaps a sudo that has not finished elevating (one waiting
        // for another password).
        static void EndUnfinished ();

    private:
        SudoConversation () = delete;
    };
}

#endif
