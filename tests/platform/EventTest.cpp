/*
 * Tests Event, which keeps a list of connectors and, on Raise, calls a member function on each
 * connected handler object. Recorder handlers append their name to one shared vector, so the order
 * and number of calls can be read back. The cases cover duplicate connections, disconnecting by
 * object, virtual dispatch through a base member pointer, changes made by a handler during a
 * raise, re-entrant raises, a throwing handler, exception arguments, and Connect keeping its own
 * copy of the connector.
 */
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Event.h"
#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Handlers write their name into one shared call log.
        class Recorder
        {
        public:
            // Log is a reference, so the caller's vector must outlive every recorder that writes
            // to it.
            Recorder (std::vector<std::string>& log, const std::string& name) : Log (log), Name (name) { }
            virtual ~Recorder () { }

            void OnEvent (EventArgs&) { Log.push_back (Name); }
            // This is virtual, so a connector bound through the base-class member pointer still
            // reaches an override.
            virtual void OnVirtualEvent (EventArgs&) { Log.push_back (Name + " base"); }

        protected:
            std::vector<std::string>& Log;
            std::string Name;
        };

        class DerivedRecorder : public Recorder
        {
        public:
            using Recorder::Recorder;
            void OnVirtualEvent (EventArgs&) override { Log.push_back (Name + " derived"); }
        };

        // Binds OnEvent of the given recorder; calling it twice for one object yields two separate
        // connections.
        EventConnector<Recorder> ConnectorOf (Recorder& recorder)
        {
            return EventConnector<Recorder> (&recorder, &Recorder::OnEvent);
        }
    }

    TEST (EventTest, RaisingWithoutHandlersDoesNothing)
    {
        Event event;
        // Raising an empty event, with default or explicit arguments, passes as long as nothing
        // throws.
        event.Raise();
        EventArgs args;
        event.Raise (args);
    }

    TEST (EventTest, HandlersRunInConnectionOrderOncePerConnection)
    {
        std::vector<std::string> log;
        Recorder first (log, "first"), second (log, "second");
        Event event;

        event.Connect (ConnectorOf (first));
        event.Connect (ConnectorOf (second));
        // Connecting the same object twice is not merged: the log reads first, second, first.
        event.Connect (ConnectorOf (first));
        event.Raise();
        EXPECT_EQ ((std::vector<std::string> { "first", "second", "first" }), log);

        // One disconnect removes every connection of the handler object.
        log.clear();
        event.Disconnect (&first);
        event.Raise();
        EXPECT_EQ ((std::vector<std::string> { "second" }), log);

        Recorder stranger (log, "stranger");
        // Disconnecting an object that was never connected, or nullptr, neither throws nor changes
        // the list.
        event.Disconnect (&stranger);
        event.Disconnect (nullptr);
        log.clear();
        event.Raise();
        EXPECT_EQ ((std::vector<std::string> { "second" }), log);
    }

    TEST (EventTest, VirtualHandlerDispatchesOnTheHandlerObject)
    {
        std::vector<std::string> log;
        DerivedRecorder derived (log, "handler");
        Event event;
        // The member pointer names the base virtual function, yet the call on a DerivedRecorder
        // logs "handler derived".
        event.Connect (EventConnector<Recorder> (&derived, &Recorder::OnVirtualEvent));
        event.Raise();
        EXPECT_EQ ((std::vector<std::string> { "handler derived" }), log);
    }

    TEST (EventTest, ChangesDuringARaiseTakeEffectFromTheNextRaise)
    {
        // "remover" disconnects "later" and connects "added"; "later" still
        // runs in this raise, "added" does not.
        struct Remover
        {
            Event* RaisedEvent;
            Recorder* Later;
            Recorder* Added;
            // Runs first in the raise and edits the very event being raised.
            void OnEvent (EventArgs&)
            {
                RaisedEvent->Disconnect (Later);
                RaisedEvent->Connect (ConnectorOf (*Added));
            }
        };

        std::vector<std::string> log;
        Recorder later (log, "later"), added (log, "added");
        Event event;
        Remover remover { &event, &later, &added };

        event.Connect (EventConnector<Remover> (&remover, &Remover::OnEvent));
        event.Connect (ConnectorOf (later));
        // Only "later" is logged: the raise calls the connections as they stood when it began, so
        // the removal and the addition both wait for the next raise.
        event.Raise();
        EXPECT_EQ ((std::vector<std::string> { "later" }), log);

        log.clear();
        // Remover is disconnected first, so the next raise does not add another "added"
        // connection.
        event.Disconnect (&remover);
        event.Raise();
        EXPECT_EQ ((std::vector<std::string> { "added" }), log);
    }

    TEST (EventTest, AHandlerMayRaiseTheSameEvent)
    {
        struct Nested
        {
            Event* RaisedEvent;
            int Depth = 0;
            void OnEvent (EventArgs&)
            {
                // Depth goes 1, 2, 3; the first two calls raise again, and the third stops. Ending
                // at 3 shows a nested Raise from inside a handler runs the handlers again instead
                // of blocking.
                if (++Depth < 3)
                    RaisedEvent->Raise();
            }
        };

        Event event;
        Nested nested { &event };
        event.Connect (EventConnector<Nested> (&nested, &Nested::OnEvent));
        event.Raise();
        EXPECT_EQ (3, nested.Depth);
    }

    TEST (EventTest, AThrowingHandlerEndsTheRaiseAndReleasesTheEvent)
    {
        struct Thrower
        {
            void OnEvent (EventArgs&) { throw TimeOut (SRC_POS); }
        };

        std::vector<std::string> log;
        Recorder first (log, "first"), third (log, "third");
        Thrower thrower;
        Event event;
        event.Connect (ConnectorOf (first));
        event.Connect (EventConnector<Thrower> (&thrower, &Thrower::OnEvent));
        event.Connect (ConnectorOf (third));

        // The handler's exception leaves Raise, so "third" never runs.
        EXPECT_THROW (event.Raise(), TimeOut);
        EXPECT_EQ ((std::vector<std::string> { "first" }), log);

        // The mutex was released: another thread can raise (and meets the
        // same handler failure).
        bool otherThreadReturned = false;
        // If the first Raise had kept the event locked, this thread would block and join would
        // hang rather than fail.
        std::thread other ([&] {
            try
            {
                event.Raise();
            }
            catch (const TimeOut&)
            {
                otherThreadReturned = true;
            }
        });
        other.join();
        EXPECT_TRUE (otherThreadReturned);
    }

    TEST (EventTest, ExceptionArgumentsReferToTheRaisersException)
    {
        struct Receiver
        {
            const std::exception* Received = nullptr;
            void OnEvent (EventArgs& args)
            {
                // Handlers receive the base EventArgs, so the exception arguments are recovered
                // with dynamic_cast.
                ExceptionEventArgs* exceptionArgs = dynamic_cast<ExceptionEventArgs*> (&args);
                if (exceptionArgs)
                    Received = &exceptionArgs->ReportedException;
            }
        };

        Receiver receiver;
        Event event;
        event.Connect (EventConnector<Receiver> (&receiver, &Receiver::OnEvent));

        ParameterIncorrect failure (SRC_POS, L"subject");
        ExceptionEventArgs args (failure);
        event.Raise (args);
        // Comparing addresses shows the arguments refer to the raiser's own object rather than a
        // copy, both for a platform exception and for a std::runtime_error.
        EXPECT_EQ (static_cast<const std::exception*> (&failure), receiver.Received);

        std::runtime_error standardFailure ("standard");
        ExceptionEventArgs standardArgs (standardFailure);
        event.Raise (standardArgs);
        EXPECT_EQ (static_cast<const std::exception*> (&standardFailure), receiver.Received);
    }

    TEST (EventTest, ConnectedCloneOutlivesTheCallersConnector)
    {
        std::vector<std::string> log;
        Recorder recorder (log, "recorder");
        Event event;
        {
            // The connector is deleted before the raise, yet the handler still runs, so Connect
            // must have stored its own copy.
            EventConnector<Recorder>* connector = new EventConnector<Recorder> (&recorder, &Recorder::OnEvent);
            event.Connect (*connector);
            delete connector;
        }
        event.Raise();
        EXPECT_EQ ((std::vector<std::string> { "recorder" }), log);
    }
}
