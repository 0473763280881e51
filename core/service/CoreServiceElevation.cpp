/*
 * Connects the service process to the elevated copy that SudoConversation starts, and ends a sudo
 * still at work.
 */
#include "core/service/CoreService.h"

#include "core/service/SudoConversation.h"
#include "platform/FileStream.h"

namespace Varnholde
{
    void CoreService::EndUnfinishedElevation ()
    {
        SudoConversation::EndUnfinished();
    }

    std::string CoreService::StartElevated (const CoreServiceRequest& request)
    {
        SudoConversation::ElevatedService service = SudoConversation::Elevate (request);

        // Streams are built on the new pipes' descriptors, replacing the old ones; the pipes are
        // then kept in the statics, past this call.
        RequestStream.Reset (new FileStream (service.RequestPipe->GetWriteFD()));
        ResponseStream.Reset (new FileStream (service.ResponsePipe->GetReadFD()));

        ElevatedRequestPipe = std::move (service.RequestPipe);
        ElevatedResponsePipe = std::move (service.ResponsePipe);

        return service.Messages;
    }
}
