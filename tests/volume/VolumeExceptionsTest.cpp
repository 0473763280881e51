/*
 * Tests the cipher, password and volume exception classes generated from the
 * VARNHOLDE_*_EXCEPTIONS lists. Each class must serialise under its short name and return through
 * deserialisation and Clone as the same class with the same message and subject. Each must also
 * re-throw as itself and be creatable, empty, by name from the factory. ExceptionCases gets one
 * entry per listed class by passing a case-building macro to each list macro. Serialized writes an
 * exception into a fresh memory stream.
 */
#include <functional>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <type_traits>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/MemoryStream.h"
#include "platform/Serializer.h"
#include "platform/SerializerFactory.h"
#include "platform/StringConverter.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        struct ExceptionCase
        {
            const char* ShortName;
            std::function<Exception*()> Make;
        };

// Expanded once per listed class, and any extra arguments are ignored. The message and subject
// include the class name so every case's texts differ. The subject also contains a non-ASCII
// character to exercise wide-string handling.
#define VARNHOLDE_VOLUME_EXCEPTION_CASE(className, ...) \
        { #className, \
          [] () -> Exception* { return new className ("Varnholde::Sender::Operation:" #className, L"/dev/\u00e9" #className); } },

        const ExceptionCase ExceptionCases[] = {
            VARNHOLDE_CIPHER_EXCEPTIONS (VARNHOLDE_VOLUME_EXCEPTION_CASE)
            VARNHOLDE_PASSWORD_EXCEPTIONS (VARNHOLDE_VOLUME_EXCEPTION_CASE)
            VARNHOLDE_VOLUME_EXCEPTIONS (VARNHOLDE_VOLUME_EXCEPTION_CASE)
        };

        SharedPtr<Stream> Serialized (const Exception& e)
        {
            SharedPtr<Stream> stream (new MemoryStream);
            e.Serialize (stream);
            return stream;
        }
    }

    // Each of the 22 classes crosses a process boundary, a thread boundary
    // (Clone) and a re-throw as itself, with its texts.
    TEST (VolumeExceptionsTest, EveryClassKeepsItsClassAndTexts)
    {
        // Checks the number of generated cases, so adding or removing a class in the lists shows
        // up here.
        ASSERT_EQ (22u, sizeof (ExceptionCases) / sizeof (ExceptionCases[0]));

        for (const ExceptionCase& c : ExceptionCases)
        {
            SCOPED_TRACE (c.ShortName);
            std::unique_ptr<Exception> sent (c.Make());
            const std::string typeName = std::string ("Varnholde::") + c.ShortName;

            // Both the factory's name and the serialised header must be the short name, without
            // the namespace.
            EXPECT_EQ (c.ShortName, SerializerFactory::GetName (typeid (*sent)));
            EXPECT_EQ (c.ShortName, Serializable::DeserializeHeader (Serialized (*sent)));

            // Serialized builds a new stream on each call, so DeserializeNew reads a complete
            // stream of its own.
            std::unique_ptr<Serializable> received (Serializable::DeserializeNew (Serialized (*sent)));
            std::unique_ptr<Exception> clone (sent->Clone());

            // The deserialised copy and the clone go through the same checks. If the deserialised
            // object is not an Exception, dynamic_cast yields null and ASSERT_NE stops the case.
            for (const Exception* copy : { dynamic_cast<const Exception*> (received.get()), const_cast<const Exception*> (clone.get()) })
            {
                ASSERT_NE (nullptr, copy);
                EXPECT_EQ (typeName, StringConverter::GetTypeName (typeid (*copy)));
                EXPECT_STREQ (sent->what(), copy->what());
                EXPECT_EQ (sent->GetSubject(), copy->GetSubject());

                try
                {
                    // Throw must raise the dynamic class rather than the Exception base, otherwise
                    // the class name check in the catch fails.
                    copy->Throw();
                    ADD_FAILURE() << "nothing raised";
                }
                catch (const Exception& thrown)
                {
                    EXPECT_EQ (typeName, StringConverter::GetTypeName (typeid (thrown)));
                    EXPECT_STREQ (sent->what(), thrown.what());
                }
            }

            // An instance created by name from the factory has empty texts.
            std::unique_ptr<Serializable> created (SerializerFactory::GetNewSerializable (c.ShortName));
            const Exception* fresh = dynamic_cast<const Exception*> (created.get());
            ASSERT_NE (nullptr, fresh);
            EXPECT_EQ (typeName, StringConverter::GetTypeName (typeid (*fresh)));
            EXPECT_STREQ ("", fresh->what());
            EXPECT_EQ (L"", fresh->GetSubject());
        }
    }

    TEST (VolumeExceptionsTest, FamiliesCatchTheirOwn)
    {
        // Each row says which family bases catch the class when it is thrown. PasswordIncorrect is
        // itself a base of the two keyfile-related password errors.
        struct { const char* ShortName; bool Cipher; bool Password; bool Volume; bool PasswordIncorrectFamily; } cases[] = {
            { "WeakKeyDetected", true, false, false, false },
            { "PasswordKeyfilesIncorrect", false, true, false, true },
            { "ProtectionPasswordKeyfilesIncorrect", false, true, false, true },
            { "PasswordTooLong", false, true, false, false },
            { "VolumeProtected", false, false, true, false },
            { "KeyfilePathEmpty", false, false, true, false },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.ShortName);
            std::unique_ptr<Serializable> object (SerializerFactory::GetNewSerializable (c.ShortName));
            const Exception& e = dynamic_cast<const Exception&> (*object);

            // A generic lambda that takes a null pointer only for its type, which selects the
            // catch clause. Any other exception counts as not caught.
            auto caughtAs = [&e] (auto* typeTag) {
                typedef typename std::remove_pointer<decltype (typeTag)>::type Family;
                try { e.Throw(); }
                catch (const Family&) { return true; }
                catch (...) { }
                return false;
            };

            EXPECT_EQ (c.Cipher, caughtAs ((CipherException*) nullptr));
            EXPECT_EQ (c.Password, caughtAs ((PasswordException*) nullptr));
            EXPECT_EQ (c.Volume, caughtAs ((VolumeException*) nullptr));
            EXPECT_EQ (c.PasswordIncorrectFamily, caughtAs ((PasswordIncorrect*) nullptr));
        }
    }

    TEST (VolumeExceptionsTest, BasesAreNotRegistered)
    {
        // The family bases have no factory entry in either direction, and the factory reports this
        // with std::runtime_error.
        for (const char* base : { "CipherException", "PasswordException", "VolumeException" })
        {
            SCOPED_TRACE (base);
            EXPECT_THROW (SerializerFactory::GetNewSerializable (base), std::runtime_error);
        }

        EXPECT_THROW (SerializerFactory::GetName (typeid (VolumeException)), std::runtime_error);
    }

    // The wire form is the class name, the message and the subject, nothing more.
    TEST (VolumeExceptionsTest, SerialisedFormHoldsThreeItems)
    {
        SharedPtr<Stream> stream = Serialized (UnportablePassword ("Varnholde::VolumePassword::CheckPortability:54"));
        SharedPtr<Stream> expected (new MemoryStream);
        // Builds the expected bytes by serialising the same three fields by hand, so any extra or
        // reordered field changes the size or the bytes.
        Serializer serializer (expected);
        serializer.Serialize ("SerializableName", "UnportablePassword");
        serializer.Serialize ("Message", "Varnholde::VolumePassword::CheckPortability:54");
        serializer.Serialize ("Subject", L"");

        const ConstBufferPtr actualBytes = dynamic_cast<const MemoryStream&> (*stream);
        const ConstBufferPtr expectedBytes = dynamic_cast<const MemoryStream&> (*expected);
        ASSERT_EQ (expectedBytes.Size(), actualBytes.Size());
        EXPECT_EQ (0, memcmp (expectedBytes.GetData(), actualBytes.GetData(), actualBytes.Size()));
    }
}
