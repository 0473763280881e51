/*
 * Tests exceptions crossing a serialised stream. Each class writes a header naming its class, then
 * its fields, into a MemoryStream. Serializable::DeserializeNew rebuilds the object, and
 * ExceptionBoundary::ThrowIfException raises it as its own class. The tests also pin the exact
 * wire sizes, check that an unregistered class refuses to serialise, and check that CaptureCurrent
 * turns any caught throw into an Exception that can cross in the same way.
 */
#include <functional>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include <gtest/gtest.h>

#include "platform/ExceptionBoundary.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/MemoryStream.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    // Declared and defined, but absent from the platform list, so it has no registered name for
    // serialising.
    VARNHOLDE_DECLARE_EXCEPTION (UnregisteredTestException, Exception);
    VARNHOLDE_DEFINE_EXCEPTION (UnregisteredTestException)

    namespace
    {
        SharedPtr<Stream> NewStream ()
        {
            return SharedPtr<Stream> (new MemoryStream);
        }

        size_t StreamSize (const SharedPtr<Stream>& stream)
        {
            // The dynamic_cast to a reference throws std::bad_cast for any stream not made by
            // NewStream; the size is the byte count held in the memory buffer.
            return static_cast<ConstBufferPtr> (dynamic_cast<const MemoryStream&> (*stream)).Size();
        }

        // Sends an exception the way a child process or the core service does
        // and raises what arrives, as the receiving side does.
        void SendAndRaise (const Exception& sent)
        {
            // One MemoryStream serves as both the writing and the reading end.
            SharedPtr<Stream> pipe = NewStream();
            sent.Serialize (pipe);
            std::unique_ptr<Serializable> received (Serializable::DeserializeNew (pipe));
            ExceptionBoundary::ThrowIfException (*received);
            // This is reached only if ThrowIfException returned; otherwise the exception leaves
            // this function for the caller to catch.
            FAIL() << "nothing raised";
        }

        struct TransportCase
        {
            const char* ShortName;
            std::function<Exception*()> Make;
        };

// Each case's message and subject contain its own class name, so a mix-up between classes shows in
// what() and the subject; any extra macro arguments are ignored.
#define VARNHOLDE_TRANSPORT_CASE(className, ...) \
        { #className, [] () -> Exception* { return new className ("Varnholde::Sender::Operation:" #className, L"/dev/\u00e9" #className); } },

        // The table holds the base Exception, each class listed by VARNHOLDE_PLATFORM_EXCEPTIONS,
        // and the two classes with fields of their own. The code -(2^40)-5 needs more than 32
        // bits, so a narrowed code would not survive.
        const TransportCase TransportCases[] = {
            VARNHOLDE_TRANSPORT_CASE (Exception)
            VARNHOLDE_PLATFORM_EXCEPTIONS (VARNHOLDE_TRANSPORT_CASE)
            { "SystemException", [] () -> Exception* { return new SystemException ("Varnholde::File::Open:1", int64 (-(1ll << 40) - 5)); } },
            { "ExecutedProcessFailed", [] () -> Exception* { return new ExecutedProcessFailed ("Varnholde::Process::Execute:2", "losetup", -9, "losetup: failed\n"); } },
        };
    }

    // Every registered platform class crosses serialised and comes back, raised
    // with Throw, as itself: its class, texts and own fields.
    TEST (ExceptionTransportTest, EveryClassSurvivesTheRoundTrip)
    {
        // The 19 cases are the base class, 16 from the platform list and the 2 extra entries;
        // adding a class to the list means updating this count.
        EXPECT_EQ (19u, sizeof (TransportCases) / sizeof (TransportCases[0]));

        for (const TransportCase& c : TransportCases)
        {
            SCOPED_TRACE (c.ShortName);
            std::unique_ptr<Exception> sent (c.Make());

            SharedPtr<Stream> header = NewStream();
            sent->Serialize (header);
            // DeserializeHeader reads back the class name that Serialize writes first.
            EXPECT_EQ (c.ShortName, Serializable::DeserializeHeader (header));

            try
            {
                SendAndRaise (*sent);
                ADD_FAILURE() << "nothing raised";
            }
            catch (const Exception& received)
            {
                // Comparing typeid names checks the exact dynamic class, not just that an
                // Exception was caught.
                EXPECT_EQ (std::string (typeid (*sent).name()), typeid (received).name());
                EXPECT_STREQ (sent->what(), received.what());
                EXPECT_EQ (sent->GetSubject(), received.GetSubject());

                // Only these two classes carry fields beyond the message and the subject.
                if (auto* system = dynamic_cast<const SystemException*> (sent.get()))
                {
                    EXPECT_EQ (system->GetErrorCode(), dynamic_cast<const SystemException&> (received).GetErrorCode());
                }

                if (auto* process = dynamic_cast<const ExecutedProcessFailed*> (sent.get()))
                {
                    const auto& receivedProcess = dynamic_cast<const ExecutedProcessFailed&> (received);
                    EXPECT_EQ (process->GetCommand(), receivedProcess.GetCommand());
                    EXPECT_EQ (process->GetExitCode(), receivedProcess.GetExitCode());
                    EXPECT_EQ (process->GetErrorOutput(), receivedProcess.GetErrorOutput());
                }
            }
        }
    }

    TEST (ExceptionTransportTest, CatchableByTheirOwnClass)
    {
        EXPECT_THROW (SendAndRaise (TimeOut ("Varnholde::Poller::WaitForData:45")), TimeOut);
        // 0x80000001 is beyond the int32 range, so the code must cross in full for the right class
        // to be rebuilt.
        EXPECT_THROW (SendAndRaise (SystemException ("m", int64 (0x80000001ll))), SystemException);
        EXPECT_THROW (SendAndRaise (ExecutedProcessFailed ("m", "", 0, "")), ExecutedProcessFailed);
    }

    TEST (ExceptionTransportTest, WireSizes)
    {
        // A TimeOut with an n-character message and no subject takes 142 + n
        // bytes; each subject character adds 4.
        for (size_t n : { 0, 1, 37 })
        {
            SharedPtr<Stream> stream = NewStream();
            TimeOut (std::string (n, 'm')).Serialize (stream);
            // For n = 37 the stream holds 179 bytes; adding the subject "abc" makes it 191.
            EXPECT_EQ (142 + n, StreamSize (stream));

            SharedPtr<Stream> withSubject = NewStream();
            TimeOut (std::string (n, 'm'), L"abc").Serialize (withSubject);
            EXPECT_EQ (142 + n + 12, StreamSize (withSubject));
        }

        // All six items of an ExecutedProcessFailed, also with empty texts.
        SharedPtr<Stream> stream = NewStream();
        ExecutedProcessFailed ("", "", 0, "").Serialize (stream);
        // Header 33 + 38, Message 24 + 17, Subject 24 + 20, Command 24 + 17,
        // ExitCode 25 + 16, ErrorOutput 28 + 17.
        EXPECT_EQ (283u, StreamSize (stream));
    }

    TEST (ExceptionTransportTest, UnregisteredClassWritesNothing)
    {
        SharedPtr<Stream> stream = NewStream();
        // The refusal comes before any byte is written, so the stream stays empty.
        EXPECT_THROW (UnregisteredTestException ("m").Serialize (stream), std::runtime_error);
        EXPECT_EQ (0u, StreamSize (stream));
    }

    namespace
    {
        // A Serializable that is not an exception, for checking that ThrowIfException then returns
        // quietly.
        struct NotAnException : Serializable
        {
            void Deserialize (SharedPtr<Stream>) override { }
        };

        // Its what() is empty, which changes how CaptureCurrent builds the subject.
        struct SilentError : std::exception
        {
            const char* what () const noexcept override { return ""; }
        };

        // CaptureCurrent works on the exception being handled, so it is called inside catch (...).
        // Because SRC_POS is taken here, the catcher's name is Capture. Null means nothing was
        // thrown.
        std::unique_ptr<Exception> Capture (const std::function<void()>& failing)
        {
            try
            {
                failing();
            }
            catch (...)
            {
                return std::unique_ptr<Exception> (ExceptionBoundary::CaptureCurrent (SRC_POS));
            }
            return nullptr;
        }
    }

    TEST (ExceptionBoundaryTest, ThreeKindsOfFailure)
    {
        // The name that SRC_POS inside Capture renders.
        const char* catcher = "Varnholde::{anonymous}::Capture";

        // An exception of the platform's own is captured with its class, message and subject.
        std::unique_ptr<Exception> own = Capture ([] { throw NotApplicable ("Varnholde::Core::Op:3", L"x"); });
        ASSERT_TRUE (own);
        EXPECT_EQ (typeid (NotApplicable), typeid (*own));
        EXPECT_STREQ ("Varnholde::Core::Op:3", own->what());
        EXPECT_EQ (L"x", own->GetSubject());

        // A standard exception becomes ExternalException. Its message is the catcher's position,
        // and its subject is the type name, ": ", then what().
        std::unique_ptr<Exception> standard = Capture ([] { throw std::runtime_error ("boom"); });
        ASSERT_TRUE (standard);
        EXPECT_EQ (typeid (ExternalException), typeid (*standard));
        EXPECT_PRED_FORMAT2 (IsSourcePositionOf, standard->what(), catcher);
        EXPECT_EQ (L"std::runtime_error: boom", standard->GetSubject());

        std::unique_ptr<Exception> silent = Capture ([] { throw SilentError(); });
        ASSERT_TRUE (silent);
        // With an empty what(), the subject is only the type name, with no ": ".
        EXPECT_EQ (L"Varnholde::(anonymous namespace)::SilentError", silent->GetSubject());

        // A throw that is not a std::exception becomes UnknownException with an empty subject.
        std::unique_ptr<Exception> unknown = Capture ([] { throw 42; });
        ASSERT_TRUE (unknown);
        EXPECT_EQ (typeid (UnknownException), typeid (*unknown));
        EXPECT_PRED_FORMAT2 (IsSourcePositionOf, unknown->what(), catcher);
        EXPECT_EQ (L"", unknown->GetSubject());

        // The replacement crosses like any exception.
        EXPECT_THROW (SendAndRaise (*standard), ExternalException);

        // A received object that is no exception is left to the caller.
        EXPECT_NO_THROW (ExceptionBoundary::ThrowIfException (NotAnException()));
    }
}
