#include "platform/Event.h"

#include "platform/ForEach.h"

namespace Varnholde
{
    void Event::Connect (const EventConnectorBase& connector)
    {
        ScopeLock lock (HandlersMutex);
        ConnectedHandlers.push_back (SharedPtr<EventConnectorBase> (connector.Clone()));
    }

    void Event::Disconnect (void* handler)
    {
        ScopeLock lock (HandlersMutex);

        ConnectorList remaining;
        foreach (SharedPtr<EventConnectorBase> connector, ConnectedHandlers)
        {
            if (connector->GetHandler() != handler)
                remaining.push_back (connector);
        }

        ConnectedHandlers = remaining;
    }

    void Event::Raise ()
    {
        EventArgs args;
        Raise (args);
    }

    void Event::Raise (EventArgs& args)
    {
        ScopeLock lock (HandlersMutex);

        // foreach walks a copy of the list: a handler that connects or
        // disconnects changes only the next raise, and the connectors of this
        // one stay alive until it ends.
        foreach (SharedPtr<EventConnectorBase> connector, ConnectedHandlers)
            (*connector) (args);
    }
}
