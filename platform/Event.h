#ifndef VARNHOLDE_PLATFORM_EVENT_H
#define VARNHOLDE_PLATFORM_EVENT_H

#include <exception>
#include <list>

#include "platform/Mutex.h"
#include "platform/SharedPtr.h"

namespace Varnholde
{
    // Arguments of a raised event; Raise() without arguments passes a plain one.
    class EventArgs
    {
    public:
        EventArgs () { }
        virtual ~EventArgs () { }
    };

    // Reports an exception to the handlers. The exception is not copied: the
    // reference is valid only while the raise runs.
    class ExceptionEventArgs : public EventArgs
    {
    public:
        explicit ExceptionEventArgs (const std::exception& reportedException) : ReportedException (reportedException) { }

        const std::exception& ReportedException;
    };

    // The binding of one handler to an event.
    class EventConnectorBase
    {
    public:
        virtual ~EventConnectorBase () { }

        virtual void operator() (EventArgs& args) = 0;
        // A new heap copy; the caller owns it.
        virtual EventConnectorBase* Clone () const = 0;
        // The handler object, which Event::Disconnect matches.
        virtual void* GetHandler () const = 0;
    };

    // A member function of a handler object, possibly virtual (then dispatched
    // on the object):
    //     VolumeMountedEvent.Connect (EventConnector<UserInterface> (this, &UserInterface::OnVolumeMounted));
    // and in the handler's destructor:
    //     VolumeMountedEvent.Disconnect (this);
    // The pointer given to Disconnect must have the type given here: an
    // object reached through another base class has another address.
    template <class T>
    class EventConnector : public EventConnectorBase
    {
    public:
        typedef void (T::*EventHandlerFunction) (EventArgs&);

        EventConnector (T* handler, EventHandlerFunction function) : Handler (handler), HandlerFunction (function) { }

        void operator() (EventArgs& args) override { (Handler->*HandlerFunction) (args); }
        EventConnectorBase* Clone () const override { return new EventConnector<T> (*this); }
        void* GetHandler () const override { return Handler; }

    protected:
        T* Handler;
        EventHandlerFunction HandlerFunction;
    };

    // Handlers connected to an event, called in connection order on the
    // raising thread. The event's recursive mutex is held through Connect,
    // Disconnect and the whole of Raise, so handlers of one event never run
    // at the same time, and a handler may connect, disconnect or raise on the
    // same event; such a change takes effect from the next raise on.
    class Event
    {
    public:
        Event () { }
        Event (const Event&) = delete;
        Event& operator= (const Event&) = delete;
        virtual ~Event () { }

        // Keeps a clone; the caller keeps its own connector (usually a temporary).
        void Connect (const EventConnectorBase& connector);
        // Removes every connector of this handler object; none is no error.
        void Disconnect (void* handler);
        // An exception leaving a handler ends the raise (later handlers are
        // not called) and reaches the caller unchanged.
        void Raise (EventArgs& args);
        void Raise ();

    protected:
        typedef std::list<SharedPtr<EventConnectorBase> > ConnectorList;

        ConnectorList ConnectedHandlers;
        Mutex HandlersMutex;
    };
}

#endif
