/*
 * These tests check Pkcs11Exception and the other token exceptions. They cover the name given for
 * each return code, checked against a table typed in here, and the serializer round trip that
 * carries exceptions between processes. Helpers write an exception into a memory stream and copy
 * out its bytes, or build a Pkcs11Exception stream by hand field by field. Tests then compare what
 * was sent with what the received, cloned or rethrown object writes.
 */
#include <map>
#include <memory>
#include <sstream>
#include <typeinfo>

#include <gtest/gtest.h>

#include "platform/ExceptionBoundary.h"
#include "platform/MemoryStream.h"
#include "platform/Serializer.h"
#include "token/SecurityTokenExceptions.h"

namespace Varnholde
{
    namespace
    {
        // The return values of PKCS#11 v2.20 (pkcs11t.h of the v2.20 standard,
        // with its one-time-password amendment for 0x1B0 and 0x1B1), typed in
        // here independently of the header the code is built with.
        const std::map<CK_RV, std::string> StandardNames = {
            { 0x001, "CKR_CANCEL" }, { 0x002, "CKR_HOST_MEMORY" }, { 0x003, "CKR_SLOT_ID_INVALID" },
            { 0x005, "CKR_GENERAL_ERROR" }, { 0x006, "CKR_FUNCTION_FAILED" }, { 0x007, "CKR_ARGUMENTS_BAD" },
            { 0x008, "CKR_NO_EVENT" }, { 0x009, "CKR_NEED_TO_CREATE_THREADS" }, { 0x00A, "CKR_CANT_LOCK" },
            { 0x010, "CKR_ATTRIBUTE_READ_ONLY" }, { 0x011, "CKR_ATTRIBUTE_SENSITIVE" },
            { 0x012, "CKR_ATTRIBUTE_TYPE_INVALID" }, { 0x013, "CKR_ATTRIBUTE_VALUE_INVALID" },
            { 0x020, "CKR_DATA_INVALID" }, { 0x021, "CKR_DATA_LEN_RANGE" },
            { 0x030, "CKR_DEVICE_ERROR" }, { 0x031, "CKR_DEVICE_MEMORY" }, { 0x032, "CKR_DEVICE_REMOVED" },
            { 0x040, "CKR_ENCRYPTED_DATA_INVALID" }, { 0x041, "CKR_ENCRYPTED_DATA_LEN_RANGE" },
            { 0x050, "CKR_FUNCTION_CANCELED" }, { 0x051, "CKR_FUNCTION_NOT_PARALLEL" }, { 0x054, "CKR_FUNCTION_NOT_SUPPORTED" },
            { 0x060, "CKR_KEY_HANDLE_INVALID" }, { 0x062, "CKR_KEY_SIZE_RANGE" }, { 0x063, "CKR_KEY_TYPE_INCONSISTENT" },
            { 0x064, "CKR_KEY_NOT_NEEDED" }, { 0x065, "CKR_KEY_CHANGED" }, { 0x066, "CKR_KEY_NEEDED" },
            { 0x067, "CKR_KEY_INDIGESTIBLE" }, { 0x068, "CKR_KEY_FUNCTION_NOT_PERMITTED" },
            { 0x069, "CKR_KEY_NOT_WRAPPABLE" }, { 0x06A, "CKR_KEY_UNEXTRACTABLE" },
            { 0x070, "CKR_MECHANISM_INVALID" }, { 0x071, "CKR_MECHANISM_PARAM_INVALID" },
            { 0x082, "CKR_OBJECT_HANDLE_INVALID" }, { 0x090, "CKR_OPERATION_ACTIVE" }, { 0x091, "CKR_OPERATION_NOT_INITIALIZED" },
            { 0x0A0, "CKR_PIN_INCORRECT" }, { 0x0A1, "CKR_PIN_INVALID" }, { 0x0A2, "CKR_PIN_LEN_RANGE" },
            { 0x0A3, "CKR_PIN_EXPIRED" }, { 0x0A4, "CKR_PIN_LOCKED" },
            { 0x0B0, "CKR_SESSION_CLOSED" }, { 0x0B1, "CKR_SESSION_COUNT" }, { 0x0B3, "CKR_SESSION_HANDLE_INVALID" },
            { 0x0B4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED" }, { 0x0B5, "CKR_SESSION_READ_ONLY" },
            { 0x0B6, "CKR_SESSION_EXISTS" }, { 0x0B7, "CKR_SESSION_READ_ONLY_EXISTS" },
            { 0x0B8, "CKR_SESSION_READ_WRITE_SO_EXISTS" },
            { 0x0C0, "CKR_SIGNATURE_INVALID" }, { 0x0C1, "CKR_SIGNATURE_LEN_RANGE" },
            { 0x0D0, "CKR_TEMPLATE_INCOMPLETE" }, { 0x0D1, "CKR_TEMPLATE_INCONSISTENT" },
            { 0x0E0, "CKR_TOKEN_NOT_PRESENT" }, { 0x0E1, "CKR_TOKEN_NOT_RECOGNIZED" }, { 0x0E2, "CKR_TOKEN_WRITE_PROTECTED" },
            { 0x0F0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID" }, { 0x0F1, "CKR_UNWRAPPING_KEY_SIZE_RANGE" },
            { 0x0F2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT" },
            { 0x100, "CKR_USER_ALREADY_LOGGED_IN" }, { 0x101, "CKR_USER_NOT_LOGGED_IN" },
            { 0x102, "CKR_USER_PIN_NOT_INITIALIZED" }, { 0x103, "CKR_USER_TYPE_INVALID" },
            { 0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN" }, { 0x105, "CKR_USER_TOO_MANY_TYPES" },
            { 0x110, "CKR_WRAPPED_KEY_INVALID" }, { 0x112, "CKR_WRAPPED_KEY_LEN_RANGE" },
            { 0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID" }, { 0x114, "CKR_WRAPPING_KEY_SIZE_RANGE" },
            { 0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT" },
            { 0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED" }, { 0x121, "CKR_RANDOM_NO_RNG" },
            { 0x130, "CKR_DOMAIN_PARAMS_INVALID" }, { 0x150, "CKR_BUFFER_TOO_SMALL" },
            { 0x160, "CKR_SAVED_STATE_INVALID" }, { 0x170, "CKR_INFORMATION_SENSITIVE" }, { 0x180, "CKR_STATE_UNSAVEABLE" },
            { 0x190, "CKR_CRYPTOKI_NOT_INITIALIZED" }, { 0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED" },
            { 0x1A0, "CKR_MUTEX_BAD" }, { 0x1A1, "CKR_MUTEX_NOT_LOCKED" },
            { 0x1B0, "CKR_NEW_PIN_MODE" }, { 0x1B1, "CKR_NEXT_OTP" },
            { 0x200, "CKR_FUNCTION_REJECTED" },
        };

        // This is a fresh in-memory stream; Bytes can read it back only because it is a
        // MemoryStream.
        SharedPtr<Stream> NewStream ()
        {
            return SharedPtr<Stream> (new MemoryStream);
        }

        ConstBufferPtr Bytes (const SharedPtr<Stream>& stream)
        {
            // The dynamic_cast to a reference throws std::bad_cast for any other stream type, so
            // Bytes only works on streams from NewStream.
            return static_cast<ConstBufferPtr> (dynamic_cast<const MemoryStream&> (*stream));
        }

        // The bytes are copied out so that two serializations can be compared as vectors with
        // EXPECT_EQ.
        std::vector<byte> Serialized (const Exception& e)
        {
            SharedPtr<Stream> stream = NewStream();
            e.Serialize (stream);
            ConstBufferPtr bytes = Bytes (stream);
            return std::vector<byte> (bytes.GetData(), bytes.GetData() + bytes.Size());
        }

        // A Pkcs11Exception on the wire with fields of our choosing.
        SharedPtr<Stream> Pkcs11ExceptionWire (uint64 errorCode, bool subjectErrorCodeValid, uint64 subjectErrorCode)
        {
            // The fields are written under the same names and in the same order a real
            // Pkcs11Exception writes them, with Message and Subject empty. WireFields checks this
            // against a default exception, so a stream built here can stand in for a sent one.
            SharedPtr<Stream> stream = NewStream();
            Serializer serializer (stream);
            serializer.Serialize ("SerializableName", "Pkcs11Exception");
            serializer.Serialize ("Message", "");
            serializer.Serialize ("Subject", L"");
            // The code is written as 64 bits, so the test can put a value wider than 32 bits on
            // the wire.
            serializer.Serialize ("ErrorCode", errorCode);
            serializer.Serialize ("SubjectErrorCodeValid", subjectErrorCodeValid);
            serializer.Serialize ("SubjectErrorCode", subjectErrorCode);
            return stream;
        }
    }

    TEST (Pkcs11ExceptionTest, ErrorCodeNames)
    {
        // This guards the table itself. A duplicated key is dropped by std::map and a lost pair
        // shrinks the map, so either one changes the count of 86.
        EXPECT_EQ (86u, StandardNames.size());

        // Every code up to past the last standard one: its name when v2.20
        // has it, the number otherwise (unassigned and later versions' codes).
        for (CK_RV code = 1; code <= 0x210; ++code)
        {
            auto standard = StandardNames.find (code);
            std::ostringstream number;
            // The expected fallback is lower-case hex without padding: code 4 gives "0x4" and code
            // 0x1B gives "0x1b".
            number << "0x" << std::hex << code;

            // The loop also passes through unassigned gaps such as 0x4, 0x61 and 0x111, and
            // through the codes after 0x200, none of which are in the table.
            EXPECT_EQ (standard != StandardNames.end() ? standard->second : number.str(), Pkcs11Exception (code).GetErrorCodeName())
                << "code 0x" << std::hex << code;
        }

        // Code 0 gives an empty name rather than "0x0". Codes far above the loop's range are
        // printed as their hex number.
        struct { CK_RV Code; const char* Name; } edges[] = {
            { 0x0, "" },
            { 0x4, "0x4" },
            { 0x61, "0x61" },
            { 0x111, "0x111" },
            { 0x1B, "0x1b" },                   // CKR_ACTION_PROHIBITED, v2.40 only
            { 0x80000000, "0x80000000" },       // CKR_VENDOR_DEFINED
            { 0x8000000A, "0x8000000a" },
        };
        for (const auto& edge : edges)
            EXPECT_EQ (edge.Name, Pkcs11Exception (edge.Code).GetErrorCodeName());

        // A default-constructed exception carries 0xFFFFFFFF as its code, and that code is printed
        // as a number.
        EXPECT_EQ ("0xffffffff", Pkcs11Exception().GetErrorCodeName());
        EXPECT_EQ (0xFFFFFFFFu, Pkcs11Exception().GetErrorCode());
    }

    // The five classes cross a process boundary as themselves: the factory
    // knows their short names, and what comes back raises with its own class.
    TEST (Pkcs11ExceptionTest, EveryTokenExceptionSurvivesTheWire)
    {
        struct Case
        {
            const char* ShortName;
            std::shared_ptr<Exception> Sent;
        };

        const Case cases[] = {
            { "Pkcs11Exception", std::make_shared<Pkcs11Exception> (CKR_PIN_LOCKED) },
            { "InvalidSecurityTokenKeyfilePath", std::make_shared<InvalidSecurityTokenKeyfilePath>() },
            { "SecurityTokenLibraryNotInitialized", std::make_shared<SecurityTokenLibraryNotInitialized>() },
            { "SecurityTokenKeyfileAlreadyExists", std::make_shared<SecurityTokenKeyfileAlreadyExists>() },
            { "SecurityTokenKeyfileNotFound", std::make_shared<SecurityTokenKeyfileNotFound>() },
        };

        for (const Case& c : cases)
        {
            SCOPED_TRACE (c.ShortName);
            // Each case is handled through the base Exception, so every check below works on the
            // dynamic type alone.
            const Exception& sent = *c.Sent;

            // Each read gets its own freshly written stream, so neither one depends on where the
            // other stopped reading.
            SharedPtr<Stream> header = NewStream();
            sent.Serialize (header);
            EXPECT_EQ (c.ShortName, Serializable::DeserializeHeader (header));

            SharedPtr<Stream> pipe = NewStream();
            sent.Serialize (pipe);
            // DeserializeNew creates the object named in the header, and the typeid check shows it
            // is the exact class rather than a base.
            std::unique_ptr<Serializable> received (Serializable::DeserializeNew (pipe));
            const Serializable& receivedObject = *received;
            ASSERT_EQ (typeid (sent), typeid (receivedObject));

            // What arrives writes the very bytes that were sent.
            EXPECT_EQ (Serialized (sent), Serialized (dynamic_cast<const Exception&> (receivedObject)));

            try
            {
                // ThrowIfException raises the received object as its own class. Catching the base
                // Exception lets the test compare the dynamic type.
                ExceptionBoundary::ThrowIfException (receivedObject);
                ADD_FAILURE() << "nothing raised";
            }
            catch (const Exception& raised)
            {
                EXPECT_EQ (typeid (sent), typeid (raised));
                // Nothing set a message or subject, so both are still empty after the trip.
                EXPECT_STREQ ("", raised.what());
                EXPECT_EQ (L"", raised.GetSubject());
            }

            // Clone has to keep the dynamic type and every field, which the equal serialized bytes
            // show.
            std::unique_ptr<Exception> clone (sent.Clone());
            const Exception& cloned = *clone;
            EXPECT_EQ (typeid (sent), typeid (cloned));
            EXPECT_EQ (Serialized (sent), Serialized (cloned));
        }
    }

    TEST (Pkcs11ExceptionTest, WireFields)
    {
        // The code travels zero-extended to 64 bits; reading keeps the low 32.
        std::unique_ptr<Serializable> truncated (Serializable::DeserializeNew (Pkcs11ExceptionWire (0x1000000A0ull, false, 0)));
        // 0x1000000A0 has 0xA0 in its low 32 bits, so the received code is CKR_PIN_INCORRECT.
        ASSERT_NE (nullptr, dynamic_cast<Pkcs11Exception*> (truncated.get()));
        EXPECT_EQ (CKR_PIN_INCORRECT, dynamic_cast<Pkcs11Exception&> (*truncated).GetErrorCode());
        EXPECT_EQ ("CKR_PIN_INCORRECT", dynamic_cast<Pkcs11Exception&> (*truncated).GetErrorCodeName());

        // The secondary code, which nothing here sets, passes copies and the
        // wire unchanged.
        const uint64 subjectCode = 0xFEDCBA9876543210ull;
        SharedPtr<Stream> sent = Pkcs11ExceptionWire (CKR_DEVICE_ERROR, true, subjectCode);
        // The sent bytes are captured before DeserializeNew reads the stream, so the test can
        // compare them with what each received object writes.
        std::vector<byte> sentBytes (Bytes (sent).GetData(), Bytes (sent).GetData() + Bytes (sent).Size());

        std::unique_ptr<Serializable> received (Serializable::DeserializeNew (sent));
        const Pkcs11Exception& receivedException = dynamic_cast<const Pkcs11Exception&> (*received);
        // Equal bytes show that SubjectErrorCodeValid and the full 64-bit SubjectErrorCode survive
        // reading and writing again.
        EXPECT_EQ (sentBytes, Serialized (receivedException));

        std::unique_ptr<Exception> clone (receivedException.Clone());
        EXPECT_EQ (sentBytes, Serialized (*clone));

        try
        {
            // Throw raises the exception as Pkcs11Exception, and what is caught still writes the
            // sent bytes.
            receivedException.Throw();
            ADD_FAILURE() << "nothing raised";
        }
        catch (const Pkcs11Exception& thrown)
        {
            EXPECT_EQ (sentBytes, Serialized (thrown));
        }

        // The keys follow the fields of Exception in their fixed order.
        const std::vector<byte> defaultBytes = Serialized (Pkcs11Exception());
        // A default exception has code 0xFFFFFFFF, no valid secondary code and empty texts. Its
        // bytes must match this hand-built stream, so any change to field names or order breaks
        // the match.
        SharedPtr<Stream> expected = Pkcs11ExceptionWire (0xFFFFFFFF, false, 0);
        EXPECT_EQ (std::vector<byte> (Bytes (expected).GetData(), Bytes (expected).GetData() + Bytes (expected).Size()), defaultBytes);
    }
}
