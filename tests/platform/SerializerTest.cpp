/*
 * Checks the wire format of Serializer, byte by byte, and checks that its readers refuse data that
 * cannot be right. Every value is preceded by its name and by an 8-byte big-endian width. Strings
 * and lists carry a count with that width, followed by their data. The Count, Name and Join
 * helpers build expected or hostile byte sequences in that layout. Writer records values into a
 * MemoryStream, and Reader parses given bytes as if they came from another process. Tests cover
 * exact encodings, round trips, strict name and width checks, truncated input, and counts that
 * would wrap around or make the reader reserve huge amounts of memory.
 */
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/MemoryStream.h"
#include "platform/PlatformExceptions.h"
#include "platform/Serializer.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        typedef std::vector<byte> Bytes;

        Bytes Contents (const SharedPtr<Stream>& stream)
        {
            ConstBufferPtr bytes = dynamic_cast<const MemoryStream&> (*stream);
            return Bytes (bytes.GetData(), bytes.GetData() + bytes.Size());
        }

        // Encodes a 64-bit value as written on the wire: the width 8, then the value's 8 bytes
        // with the high byte first. That is 16 bytes in all.
        Bytes Count (uint64 count)
        {
            Bytes bytes { 0, 0, 0, 0, 0, 0, 0, 8 };
            for (int shift = 56; shift >= 0; shift -= 8)
                bytes.push_back (static_cast<byte> (count >> shift));
            return bytes;
        }

        // A name is a string: a count of its characters plus the NUL, then the characters, then
        // the NUL. "S" becomes 16 + 2 = 18 bytes.
        Bytes Name (const std::string& name)
        {
            Bytes bytes = Count (name.size() + 1);
            bytes.insert (bytes.end(), name.begin(), name.end());
            bytes.push_back (0);
            return bytes;
        }

        Bytes Join (std::initializer_list<Bytes> parts)
        {
            Bytes joined;
            for (const Bytes& part : parts)
                joined.insert (joined.end(), part.begin(), part.end());
            return joined;
        }

        // A serializer over given wire bytes, as a reader on the other end of a pipe would see them.
        struct Reader
        {
            // Stream is declared before Reading, so it is built first and is ready when Reading is
            // constructed over it. Reordering the members would hand the Serializer an empty
            // pointer.
            explicit Reader (const Bytes& bytes)
                : Stream (new MemoryStream (ConstBufferPtr (bytes.data(), bytes.size()))), Reading (Stream) { }
            SharedPtr<Varnholde::Stream> Stream;
            Serializer Reading;
        };

        struct Writer
        {
            // Same member order rule as Reader: Stream must be built before Writing.
            Writer () : Stream (new MemoryStream), Writing (Stream) { }
            SharedPtr<Varnholde::Stream> Stream;
            Serializer Writing;
        };
    }

    TEST (SerializerTest, WireBytesOfTheDocumentedExamples)
    {
        Writer cachePassword;
        cachePassword.Writing.Serialize ("CachePassword", true);
        // Name: 8-byte width, count 14 (13 letters + NUL), then 14 bytes. Value: width 1, then the
        // byte 1. That gives 16 + 14 + 9 = 39 bytes.
        const Bytes expectedCachePassword {
            0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0x0E,
            'C', 'a', 'c', 'h', 'e', 'P', 'a', 's', 's', 'w', 'o', 'r', 'd', 0,
            0, 0, 0, 0, 0, 0, 0, 1, 1 };
        EXPECT_EQ (expectedCachePassword, Contents (cachePassword.Stream));
        EXPECT_EQ (39u, expectedCachePassword.size());

        Writer systemNumber;
        systemNumber.Writing.Serialize ("SystemNumber", uint32 (258));
        // 258 is 0x102, so the width-4 value reads 0, 0, 1, 2 with the high byte first.
        EXPECT_EQ (Join ({ Name ("SystemNumber"), { 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 1, 2 } }), Contents (systemNumber.Stream));

        Writer wideNumber;
        wideNumber.Writing.Serialize ("SystemNumber", uint64 (258));
        // A uint64 is written exactly like a count, so Count builds its expected bytes.
        EXPECT_EQ (Join ({ Name ("SystemNumber"), Count (258) }), Contents (wideNumber.Stream));

        Writer strings;
        strings.Writing.Serialize ("E", std::string());
        strings.Writing.Serialize ("W", std::wstring());
        strings.Writing.Serialize ("A", std::wstring (L"A"));
        // The counts are in bytes and include the terminator. Each wide character takes four bytes
        // with the low byte first: L"A" is 0x41, 0, 0, 0, then a four-byte zero terminator, giving
        // 8.
        EXPECT_EQ (Join ({ Name ("E"), Count (1), { 0 }, Name ("W"), Count (4), { 0, 0, 0, 0 },
                           Name ("A"), Count (8), { 0x41, 0, 0, 0, 0, 0, 0, 0 } }), Contents (strings.Stream));
    }

    TEST (SerializerTest, RoundTripOfEveryKind)
    {
        Writer writer;
        // i * 7 wraps past 255, so the buffer holds varied byte values.
        byte data[64];
        for (size_t i = 0; i < sizeof (data); ++i)
            data[i] = static_cast<byte> (i * 7);

        writer.Writing.Serialize ("Bool", false);
        writer.Writing.Serialize ("UInt32", uint32 (0xFFFFFFFE));
        writer.Writing.Serialize ("Int32", int32 (-2));
        writer.Writing.Serialize ("Int64", int64 (-1234567890123));
        writer.Writing.Serialize ("UInt64", uint64 (0x8000000000000001ull));
        writer.Writing.Serialize ("String", "text");
        writer.Writing.Serialize ("WString", L"wide \u00e9\U0001F600");
        writer.Writing.Serialize ("Data", ConstBufferPtr (data, sizeof (data)));
        writer.Writing.Serialize ("List", std::list<std::string> { "a", "", "c" });
        writer.Writing.Serialize ("WList", std::list<std::wstring> { L"x" });
        writer.Writing.Serialize ("Empty", std::list<std::string>());

        // Reads the values back in exactly the order they were written; each read checks its name.
        Serializer reader (writer.Stream);
        EXPECT_FALSE (reader.DeserializeBool ("Bool"));
        EXPECT_EQ (0xFFFFFFFEu, reader.DeserializeUInt32 ("UInt32"));
        int32 int32Value;
        reader.Deserialize ("Int32", int32Value);
        EXPECT_EQ (-2, int32Value);
        int64 int64Value;
        reader.Deserialize ("Int64", int64Value);
        EXPECT_EQ (-1234567890123, int64Value);
        uint64 uint64Value;
        reader.Deserialize ("UInt64", uint64Value);
        EXPECT_EQ (0x8000000000000001ull, uint64Value);
        // Starting with other contents shows that Deserialize replaces the string's value instead
        // of appending to it.
        std::string text ("old contents");
        reader.Deserialize ("String", text);
        EXPECT_EQ ("text", text);
        EXPECT_EQ (L"wide \u00e9\U0001F600", reader.DeserializeWString ("WString"));
        byte readData[64];
        reader.Deserialize ("Data", BufferPtr (readData, sizeof (readData)));
        EXPECT_EQ (0, std::memcmp (data, readData, sizeof (data)));
        EXPECT_EQ ((std::list<std::string> { "a", "", "c" }), reader.DeserializeStringList ("List"));
        EXPECT_EQ ((std::list<std::wstring> { L"x" }), reader.DeserializeWStringList ("WList"));
        EXPECT_TRUE (reader.DeserializeStringList ("Empty").empty());
    }

    // Each check on a stream of its own: after a failure the stream stands
    // in the middle of a value and is of no further use.
    TEST (SerializerTest, ReadersCheckNamesAndWidths)
    {
        Writer wideNumber;
        wideNumber.Writing.Serialize ("SystemNumber", uint64 (258));
        // The stored width is 8 but a uint32 reader expects 4, so the read is refused.
        EXPECT_THROW_AT (Serializer (wideNumber.Stream).DeserializeUInt32 ("SystemNumber"), ParameterIncorrect, "Varnholde::Serializer::Deserialize");

        for (const char* expected : { "Size", "name", "Nam", "Names" })
        {
            Writer name;
            name.Writing.Serialize ("Name", "x");
            // Each expected name differs from "Name" in case, in length, or by an extra character.
            // Only an exact match passes.
            EXPECT_THROW_AT (Serializer (name.Stream).DeserializeString (expected), ParameterIncorrect, "Varnholde::Serializer::ValidateName");
        }

        byte data[64] = {};
        // Both a smaller (32) and a larger (65) target are refused for 64 stored bytes, so the
        // buffer's size must match exactly.
        for (size_t size : { 32, 65 })
        {
            Writer buffer;
            buffer.Writing.Serialize ("Data", ConstBufferPtr (data, sizeof (data)));
            Buffer target (size);
            EXPECT_THROW_AT (Serializer (buffer.Stream).Deserialize ("Data", target), ParameterIncorrect, "Varnholde::Serializer::Deserialize");
        }
    }

    TEST (SerializerTest, OnlyTheByteOneIsTrue)
    {
        for (byte value : { 0, 1, 2, 0xFF })
        {
            Reader reader (Join ({ Name ("B"), { 0, 0, 0, 0, 0, 0, 0, 1, value } }));
            // Any byte other than 1 reads as false, including 2 and 0xFF.
            EXPECT_EQ (value == 1, reader.Reading.DeserializeBool ("B")) << int (value);
        }
    }

    TEST (SerializerTest, StringsArriveCutAtTheirFirstNul)
    {
        Writer writer;
        writer.Writing.Serialize ("S", std::string ("ab\0cd", 5));
        writer.Writing.Serialize ("W", std::wstring (L"ab\0cd", 5));
        const Bytes written = Contents (writer.Stream);
        // The writer keeps the embedded NUL. The checked prefix is the 18-byte name, the 16-byte
        // count of 6 (5 characters + terminator), and the 6 data bytes.
        EXPECT_EQ (Join ({ Name ("S"), Count (6), { 'a', 'b', 0, 'c', 'd', 0 } }), Bytes (written.begin(), written.begin() + 18 + 16 + 6));

        Serializer reader (writer.Stream);
        // The reader stops at the first NUL, so "cd" is lost on both the narrow and the wide path.
        EXPECT_EQ ("ab", reader.DeserializeString ("S"));
        EXPECT_EQ (L"ab", reader.DeserializeWString ("W"));
    }

    TEST (SerializerTest, StreamCutOffInAValue)
    {
        // 22 bytes of name plus 16 of value make 38. Every cut from 1 to 37 bytes lands inside the
        // name, the width or the value.
        Bytes whole = Join ({ Name ("Value"), Count (1) });
        for (size_t cut = 1; cut < whole.size(); ++cut)
        {
            Reader reader (Bytes (whole.begin(), whole.begin() + cut));
            uint64 value;
            EXPECT_THROW (reader.Reading.Deserialize ("Value", value), InsufficientData) << cut;
        }
    }

    // Counts come from another process: each one that cannot be right must be
    // refused before it is used, and none may make the reader reserve memory
    // for data that never arrives. Each row is a string count (or the element
    // count of a list) followed by what little data there is.
    TEST (SerializerTest, UntrustedCountsAreRefused)
    {
        // The count nearest to wraparound when the reader adds 1 for the terminator, or rounds to
        // whole wide characters.
        const uint64 maximum = std::numeric_limits<uint64>::max();
        struct Case
        {
            const char* Description;
            Bytes Value;
            bool Wide;
            // The flag says which exception the case expects.
            bool IsParameterIncorrect;   // else InsufficientData: the data ends before the count is met
        } cases[] = {
            { "string count 0: no room for the terminator", Count (0), false, true },
            { "string count whose + 1 wraps around", Join ({ Count (maximum), { 'a', 0 } }), false, false },
            { "string count beyond the data", Join ({ Count (1ull << 40), { 'a', 0 } }), false, false },
            { "string count just beyond the data", Join ({ Count (3), { 'a', 0 } }), false, false },
            { "wide count 0", Count (0), true, true },
            { "wide count not a multiple of 4", Join ({ Count (5), { 'a', 0, 0, 0, 0 } }), true, true },
            { "wide count 3", Join ({ Count (3), { 0, 0, 0 } }), true, true },
            { "wide count of the largest multiple of 4", Join ({ Count (maximum - 3), { 'a', 0, 0, 0 } }), true, false },
            { "wide count beyond the data", Join ({ Count (1ull << 40), { 'a', 0, 0, 0 } }), true, false },
        };

        // Each case gets a fresh reader, because a failed read leaves the stream in the middle of
        // a value.
        for (const Case& c : cases)
        {
            SCOPED_TRACE (c.Description);
            Reader reader (Join ({ Name ("S"), c.Value }));
            try
            {
                if (c.Wide)
                    reader.Reading.DeserializeWString ("S");
                else
                    reader.Reading.DeserializeString ("S");
                // Reached only if the count was accepted and the read somehow succeeded, which no
                // case allows.
                ADD_FAILURE() << "accepted";
            }
            catch (const ParameterIncorrect& refusal)
            {
                EXPECT_TRUE (c.IsParameterIncorrect);
                // A refused count must be reported from the string reader itself, not from some
                // later step.
                EXPECT_PRED_FORMAT2 (IsSourcePositionOf, refusal.what(),
                    c.Wide ? "Varnholde::Serializer::DeserializeWString" : "Varnholde::Serializer::DeserializeString");
            }
            catch (const InsufficientData&)
            {
                EXPECT_FALSE (c.IsParameterIncorrect);
            }
        }

        // A name with a count of 0 fails the same way before any comparison.
        Reader badName (Join ({ Count (0) }));
        // Names are read through the same string path, so a zero count is refused before "S" is
        // compared.
        EXPECT_THROW_AT (badName.Reading.DeserializeString ("S"), ParameterIncorrect, "Varnholde::Serializer::DeserializeString");

        // Huge element counts: the list grows only as elements arrive.
        Reader list (Join ({ Name ("L"), Count (maximum), Count (2), { 'a', 0 } }));
        // The count claims 2^64 - 1 elements but one element follows. The read must end with
        // InsufficientData when the data runs out, rather than reserving memory for every claimed
        // element first.
        EXPECT_THROW (list.Reading.DeserializeStringList ("L"), InsufficientData);
        Reader wideList (Join ({ Name ("L"), Count (maximum), Count (8), { 'a', 0, 0, 0, 0, 0, 0, 0 } }));
        // The wide form of the same check, with one 8-byte element ("a" plus its terminator).
        EXPECT_THROW (wideList.Reading.DeserializeWStringList ("L"), InsufficientData);
    }

    // A large string arrives whole across the reader's growth steps.
    TEST (SerializerTest, LongStringsRoundTrip)
    {
        // 300 * 1024 + 17 = 307217 characters. A letter every 4099th position means data that is
        // dropped or placed at the wrong offset would change the comparison.
        std::string text (300 * 1024 + 17, 'x');
        for (size_t i = 0; i < text.size(); i += 4099)
            text[i] = static_cast<char> ('a' + i % 26);

        Writer writer;
        writer.Writing.Serialize ("Long", text);
        Serializer reader (writer.Stream);
        EXPECT_EQ (text, reader.DeserializeString ("Long"));
    }
}
