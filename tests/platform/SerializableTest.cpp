/*
 * Checks how Serializable and SerializerFactory behave over in-memory streams. Objects are written
 * with a header that names their dynamic class, then read back through DeserializeNew or
 * DeserializeList, which must check the class and free any object whose read fails. TestRecord
 * counts its live instances in a static. The fixture zeroes that count before each test and
 * requires zero again afterwards, so a test fails if it leaks a record. After a refused call,
 * several tests read on from the same stream to show how much the failed call consumed. The
 * factory's user counting and re-registration run in a child process, because that test takes down
 * the factory the other tests share.
 */
#include <cstdlib>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/ExecutedProcessFailed.h"
#include "platform/MemoryStream.h"
#include "platform/PlatformExceptions.h"
#include "platform/Serializable.h"
#include "platform/SerializerFactory.h"

namespace Varnholde
{
    namespace
    {
        // A record with one field of its own, and a class derived from it,
        // both registered; a third class is deliberately left unregistered.
        class TestRecord : public Serializable
        {
        public:
            // Each constructor raises Alive and the destructor lowers it, so the fixture can tell
            // whether any record made during a test was never deleted.
            TestRecord () { ++Alive; }
            explicit TestRecord (uint32 number) : Number (number) { ++Alive; }
            ~TestRecord () override { --Alive; }

            // Reads only the Number field, while Serialize also writes a header first. Callers
            // such as DeserializeNew read that header themselves to pick the class before calling
            // this.
            void Deserialize (SharedPtr<Stream> stream) override
            {
                Serializer serializer (stream);
                serializer.Deserialize ("Number", Number);
            }

            void Serialize (SharedPtr<Stream> stream) const override
            {
                // The base call writes the header naming the dynamic class. It must come before
                // the field so that a reader can choose what to construct before reading the
                // record's data.
                Serializable::Serialize (stream);
                Serializer serializer (stream);
                serializer.Serialize ("Number", Number);
            }

            // Builds a blank record for the factory; Deserialize then fills it.
            static Serializable* CreateInstance () { return new TestRecord; }

            uint32 Number = 0;
            static int Alive;
        };
        int TestRecord::Alive = 0;

        class DerivedTestRecord : public TestRecord
        {
        public:
            static Serializable* CreateInstance () { return new DerivedTestRecord; }
        };

        // Left out of the registration below, so the factory has no name for it and every lookup
        // of its type fails.
        class UnregisteredRecord : public TestRecord
        {
        };

        // Maps the short names "TestRecord" and "DerivedTestRecord" to their classes and creators,
        // which lets headers be written and objects be rebuilt.
        const SerializerFactory::Registration TestRecordRegistration {
            VARNHOLDE_SERIALIZABLE_ENTRY (TestRecord)
            VARNHOLDE_SERIALIZABLE_ENTRY (DerivedTestRecord)
        };

        SharedPtr<Stream> NewStream ()
        {
            return SharedPtr<Stream> (new MemoryStream);
        }

        size_t StreamSize (const SharedPtr<Stream>& stream)
        {
            // The cast to a reference throws std::bad_cast for any stream that is not a
            // MemoryStream. The conversion to ConstBufferPtr exposes everything written so far.
            return static_cast<ConstBufferPtr> (dynamic_cast<const MemoryStream&> (*stream)).Size();
        }

        // Fails the test if the statement returns normally. Exceptions that are not
        // std::runtime_error are not caught here and fail the test as uncaught.
        void ExpectRuntimeError (const std::function<void()>& statement, const std::string& message)
        {
            try
            {
                statement();
                ADD_FAILURE() << "no std::runtime_error; expected " << message;
            }
            catch (const std::runtime_error& error)
            {
                const std::string text = error.what();
                // The message must start with the throwing function's qualified name followed by a
                // colon, e.g. "Varnholde::SerializerFactory::GetName:".
                EXPECT_EQ (message + ":", text.substr (0, message.size() + 1));
                // Requires at least one digit somewhere after the name.
                EXPECT_NE (std::string::npos, text.find_first_of ("0123456789", message.size()));
            }
        }

        class SerializableTest : public ::testing::Test
        {
        protected:
            void SetUp () override { TestRecord::Alive = 0; }
            // Runs after the test body's locals are destroyed, so any record still counted here
            // was leaked by the code under test.
            void TearDown () override { EXPECT_EQ (0, TestRecord::Alive) << "a record leaked"; }
        };
    }

    TEST_F (SerializableTest, HeaderNamesTheDynamicClass)
    {
        SharedPtr<Stream> stream = NewStream();
        DerivedTestRecord record;
        const TestRecord& asBase = record;
        // Serializing through a base reference must still record "DerivedTestRecord", so the
        // header is taken from the runtime type.
        asBase.Serialize (stream);

        EXPECT_EQ ("DerivedTestRecord", Serializable::DeserializeHeader (stream));

        // "SerializableName" = "TestRecord": 8 + 8 + 17 and 8 + 8 + 11 bytes.
        SharedPtr<Stream> second = NewStream();
        TestRecord (1).Serialize (second);
        // Header: 33 + 27 = 60 bytes. "Number" name: 8 + 8 + 7 = 23. uint32 value: an 8-byte width
        // plus 4 data bytes = 12. Total 95.
        EXPECT_EQ (60u + 8 + 8 + 7 + 8 + 4, StreamSize (second));
    }

    TEST_F (SerializableTest, DeserializeNewChecksTheClass)
    {
        SharedPtr<Stream> stream = NewStream();
        TestRecord (7).Serialize (stream);
        DerivedTestRecord().Serialize (stream);
        TestRecord (8).Serialize (stream);
        TestRecord (9).Serialize (stream);

        // Reads the objects in the order written: 7, the derived record, 8, then 9.
        SharedPtr<TestRecord> record = Serializable::DeserializeNew<TestRecord> (stream);
        EXPECT_EQ (7u, record->Number);
        // A derived object passes for its base.
        EXPECT_TRUE (Serializable::DeserializeNew<TestRecord> (stream));
        // The wrong class: the whole object is read, then dropped.
        ExpectRuntimeError ([&] { Serializable::DeserializeNew<DerivedTestRecord> (stream); }, "Varnholde::Serializable::DeserializeNew");
        // Reaching the record with 9 shows the refused call consumed the whole record holding 8,
        // not just its header.
        EXPECT_TRUE (Serializable::DeserializeNew<Serializable> (stream));
        // Only the record holding 7 is still alive. The temporaries from the other successful
        // reads are gone, and the refused object was freed rather than leaked.
        EXPECT_EQ (1, TestRecord::Alive);
    }

    TEST_F (SerializableTest, FailedReadsDropTheNewObject)
    {
        SharedPtr<Stream> stream = NewStream();
        Serializer serializer (stream);
        Serializable::SerializeHeader (serializer, "TestRecord");
        // The misspelt field makes Deserialize fail its name check after DeserializeNew has
        // already created a TestRecord. TearDown verifies that object is freed.
        serializer.Serialize ("Numbr", uint32 (1));
        EXPECT_THROW (Serializable::DeserializeNew (stream), ParameterIncorrect);

        SharedPtr<Stream> cut = NewStream();
        Serializer cutSerializer (cut);
        Serializable::SerializeHeader (cutSerializer, "TestRecord");
        // Header only, with no field after it: the read runs out of data inside the new object.
        EXPECT_THROW (Serializable::DeserializeNew (cut), InsufficientData);
    }

    TEST_F (SerializableTest, UnknownAndUnregisteredClasses)
    {
        SharedPtr<Stream> stream = NewStream();
        Serializer serializer (stream);
        Serializable::SerializeHeader (serializer, "NoSuchClass");
        serializer.Serialize ("Number", uint32 (1));
        // The unknown name is refused by the factory before any object exists.
        ExpectRuntimeError ([&] { Serializable::DeserializeNew (stream); }, "Varnholde::SerializerFactory::GetNewSerializable");
        // Nothing after the header has been read.
        EXPECT_EQ (1u, Serializer (stream).DeserializeUInt32 ("Number"));

        SharedPtr<Stream> unwritten = NewStream();
        // GetName fails before anything is written, which leaves the stream empty.
        ExpectRuntimeError ([&] { UnregisteredRecord().Serialize (unwritten); }, "Varnholde::SerializerFactory::GetName");
        EXPECT_EQ (0u, StreamSize (unwritten));
    }

    TEST_F (SerializableTest, Lists)
    {
        std::list<SharedPtr<ExecutedProcessFailed> > failures;
        for (int i = 1; i <= 3; ++i)
            failures.push_back (SharedPtr<ExecutedProcessFailed> (new ExecutedProcessFailed ("m", "cmd" + std::to_string (i), i, "")));

        SharedPtr<Stream> stream = NewStream();
        Serializable::SerializeList (stream, failures);
        EXPECT_EQ ("list<ExecutedProcessFailed>", Serializable::DeserializeHeader (stream));
        // After the list header comes a uint64 "ListSize" element count, here 3.
        EXPECT_EQ (3u, [&] { uint64 size; Serializer (stream).Deserialize ("ListSize", size); return size; }());

        SharedPtr<Stream> again = NewStream();
        Serializable::SerializeList (again, failures);
        // Starts with one element to show that DeserializeList appends rather than replacing: 1 +
        // 3 = 4.
        std::list<SharedPtr<ExecutedProcessFailed> > read { SharedPtr<ExecutedProcessFailed> (new ExecutedProcessFailed) };
        Serializable::DeserializeList (again, read);
        ASSERT_EQ (4u, read.size());
        EXPECT_EQ ("cmd3", read.back()->GetCommand());

        // Another element type: refused after the header alone.
        SharedPtr<Stream> wrongList = NewStream();
        Serializable::SerializeList (wrongList, failures);
        std::list<SharedPtr<TimeOut> > timeOuts;
        ExpectRuntimeError ([&] { Serializable::DeserializeList (wrongList, timeOuts); }, "Varnholde::Serializable::DeserializeList");
        uint64 size;
        Serializer (wrongList).Deserialize ("ListSize", size);
        // The refusal came right after the header, so the count is still unread.
        EXPECT_EQ (3u, size);

        // An element type nobody registered: refused before the header is read.
        SharedPtr<Stream> unregisteredList = NewStream();
        Serializable::SerializeList (unregisteredList, failures);
        std::list<SharedPtr<UnregisteredRecord> > unregistered;
        ExpectRuntimeError ([&] { Serializable::DeserializeList (unregisteredList, unregistered); }, "Varnholde::SerializerFactory::GetName");
        // The element type's name is looked up first, so the header is still in the stream.
        EXPECT_EQ ("list<ExecutedProcessFailed>", Serializable::DeserializeHeader (unregisteredList));

        SharedPtr<Stream> empty = NewStream();
        Serializable::SerializeList (empty, std::list<SharedPtr<TimeOut> >());
        Serializable::DeserializeList (empty, timeOuts);
        EXPECT_TRUE (timeOuts.empty());
    }

    // A list whose header is right but whose elements are of another class:
    // the element read so far is dropped with the error, earlier ones stay.
    TEST_F (SerializableTest, ListElementOfTheWrongClass)
    {
        SharedPtr<Stream> stream = NewStream();
        Serializer serializer (stream);
        Serializable::SerializeHeader (serializer, "list<DerivedTestRecord>");
        serializer.Serialize ("ListSize", uint64 (2));
        DerivedTestRecord().Serialize (stream);
        TestRecord (5).Serialize (stream);

        std::list<SharedPtr<DerivedTestRecord> > records;
        ExpectRuntimeError ([&] { Serializable::DeserializeList (stream, records); }, "Varnholde::Serializable::DeserializeList");
        // The first, correctly typed element was kept; only the second, of the wrong class, was
        // dropped.
        EXPECT_EQ (1u, records.size());
        records.clear();
    }

    namespace
    {
        struct Twin
        {
            // Builds a DerivedTestRecord, so the test can tell whether this creator replaced the
            // earlier one for "TestRecord".
            static Serializable* CreateInstance () { return new DerivedTestRecord; }
        };

        // Runs in a child process: it takes the factory down.
        void FactoryLifecycle ()
        {
            // A failure prints its reason and ends the child with code 1, which EXPECT_EXIT
            // reports as a failed test.
            auto check = [] (bool condition, const char* what) {
                if (!condition)
                {
                    std::cerr << what << std::endl;
                    std::exit (1);
                }
            };

            // A later registration under the same short name wins; both type
            // names map to that short name.
            SerializerFactory::Register ("TestRecord", "Varnholde::Twin", &Twin::CreateInstance);
            // The later Register call for "TestRecord" must be the creator in force.
            std::unique_ptr<Serializable> created (SerializerFactory::GetNewSerializable ("TestRecord"));
            check (dynamic_cast<DerivedTestRecord*> (created.get()) != nullptr, "later creator not in force");
            // Registering Twin under the same short name must not drop the name already recorded
            // for TestRecord's type.
            check (SerializerFactory::GetName (typeid (TestRecord)) == "TestRecord", "earlier type name lost");
            created.reset();

            // Three extra users followed by two releases must leave the registrations in place.
            SerializerFactory::Initialize();
            SerializerFactory::Initialize();
            SerializerFactory::Initialize();
            SerializerFactory::Deinitialize();
            SerializerFactory::Deinitialize();
            check (SerializerFactory::GetName (typeid (TimeOut)) == "TimeOut", "registrations lost while still in use");

            // Keeps releasing until lookups fail. Whatever count the factory started with, one
            // more user than that is still counted at this point, so at least two releases are
            // needed. The cap of 100 stops the loop if lookups never fail.
            int deinitializations = 0;
            for (;;)
            {
                SerializerFactory::Deinitialize();
                ++deinitializations;
                try
                {
                    SerializerFactory::GetName (typeid (TimeOut));
                }
                catch (const std::runtime_error&)
                {
                    break;
                }
                check (deinitializations < 100, "registrations never removed");
            }
            check (deinitializations >= 2, "removed while still in use");

            // Lookups on a factory that has gone fail cleanly.
            try
            {
                // A lookup after the factory is gone must throw a std::runtime_error.
                SerializerFactory::GetNewSerializable ("TimeOut");
                check (false, "created from a removed factory");
            }
            catch (const std::runtime_error&)
            {
            }

            // A new start begins empty.
            SerializerFactory::Initialize();
            try
            {
                SerializerFactory::GetNewSerializable ("TimeOut");
                check (false, "old registration survived");
            }
            catch (const std::runtime_error&)
            {
            }
            // After the restart, a fresh registration must work again from nothing.
            SerializerFactory::Register ("TimeOut", "Varnholde::TimeOut", &TimeOut::CreateInstance);
            delete SerializerFactory::GetNewSerializable ("TimeOut");
            // std::_Exit ends the child with code 0 without running static destructors or atexit
            // handlers.
            std::_Exit (0);
        }
    }

    TEST (SerializerFactoryTest, CountsItsUsersAndReplacesRegistrations)
    {
        // The empty pattern accepts any stderr output; only the exit code decides the result.
        EXPECT_EXIT (FactoryLifecycle(), ::testing::ExitedWithCode (0), "");
    }
}
