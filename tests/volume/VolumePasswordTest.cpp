/*
 * Checks VolumePassword: the 64-byte limit, which bytes count as portable, how wide characters are
 * narrowed and marked, how the buffer past the size is cleared, equality, and writing and reading
 * over a stream. WholeBuffer reads all MaxSize bytes rather than Size, so anything left past the
 * end is visible. Serialized and WireBytes give the stream a password writes and that stream's raw
 * bytes. HandMade writes the same keys with any sizes, followed by an extra field, to probe how
 * strictly the reader checks and how far it reads.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/MemoryStream.h"
#include "platform/PlatformExceptions.h"
#include "platform/Serializer.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/ExceptionExpectations.h"
#include "volume/VolumeExceptions.h"
#include "volume/VolumePassword.h"

namespace Varnholde
{
    namespace
    {
        Bytes BytesOf (const std::string& text)
        {
            return Bytes (text.begin(), text.end());
        }

        Bytes WholeBuffer (const VolumePassword& password)
        {
            return Bytes (password.GetData(), password.GetData() + VolumePassword::MaxSize);
        }

        SharedPtr<Stream> Serialized (const VolumePassword& password)
        {
            SharedPtr<Stream> stream (new MemoryStream);
            password.Serialize (stream);
            return stream;
        }

        ConstBufferPtr WireBytes (const SharedPtr<Stream>& stream)
        {
            // The MemoryStream converts to a view of everything written to it.
            return dynamic_cast<const MemoryStream&> (*stream);
        }

        // A stream as a peer could send it: any size and buffer lengths.
        SharedPtr<Stream> HandMade (uint64 size, const Bytes& buffer, size_t wipeSize)
        {
            SharedPtr<Stream> stream (new MemoryStream);
            Serializer serializer (stream);
            // The keys go in the order the reader expects; only the sizes and contents vary.
            serializer.Serialize ("SerializableName", "VolumePassword");
            serializer.Serialize ("PasswordSize", size);
            serializer.Serialize ("PasswordBuffer", ConstBufferPtr (buffer.data(), buffer.size()));
            const Bytes wipeData (wipeSize, 0);
            serializer.Serialize ("WipeData", ConstBufferPtr (wipeData.data(), wipeData.size()));
            // A trailing field shows whether the reader stops right after WipeData.
            serializer.Serialize ("NextField", uint32 (7));
            return stream;
        }
    }

    TEST (VolumePasswordTest, SizesUpToSixtyFour)
    {
        VolumePassword empty;
        EXPECT_TRUE (empty.IsEmpty());
        EXPECT_TRUE (empty.IsPortable());
        // An empty password passes the check, since it has no byte to refuse.
        empty.CheckPortability();

        const Bytes longest (64, 'a');
        VolumePassword password (longest.data(), longest.size());
        EXPECT_EQ (64u, password.Size());

        const Bytes tooLong (65, 'b');
        // Both the byte and the wide overloads refuse 65 characters, and the check that follows
        // shows that a refused Set leaves the 64 'a' bytes in place.
        EXPECT_THROW_AT (password.Set (tooLong.data(), tooLong.size()), PasswordTooLong, "Varnholde::VolumePassword::Set");
        EXPECT_THROW_AT (password.Set (std::wstring (65, L'c').c_str(), 65), PasswordTooLong, "Varnholde::VolumePassword::Set");
        EXPECT_EQ (ToHex (longest), ToHex (WholeBuffer (password)));

        // Sixty-four wide characters are accepted, each becoming one byte.
        password.Set (std::wstring (64, L'd').c_str(), 64);
        EXPECT_EQ (ToHex (Bytes (64, 'd')), ToHex (WholeBuffer (password)));
        // A null pointer with size 0 is accepted and empties the password.
        password.Set (static_cast<const byte*> (nullptr), 0);
        EXPECT_TRUE (password.IsEmpty());
    }

    TEST (VolumePasswordTest, PortabilityOfBytes)
    {
        // Printable ASCII from 0x20 to 0x7E is portable; control bytes, DEL, anything above 0x7F
        // and zero are not.
        struct { uint8_t Byte; bool Portable; } cases[] = {
            { 0x20, true }, { 0x41, true }, { 0x7e, true },
            { 0x1f, false }, { 0x09, false }, { 0x7f, false }, { 0x80, false }, { 0xe9, false }, { 0xff, false }, { 0x00, false },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (int (c.Byte));
            // The byte under test sits between two portable letters, so it alone decides the
            // outcome.
            const Bytes bytes { 'a', c.Byte, 'z' };
            VolumePassword password (bytes.data(), bytes.size());
            EXPECT_EQ (c.Portable, password.IsPortable());
            if (c.Portable)
                password.CheckPortability();
            else
                EXPECT_THROW_AT (password.CheckPortability(), UnportablePassword, "Varnholde::VolumePassword::CheckPortability");
        }
    }

    // Only the low byte of a wide character is kept; a character above 0xFF
    // marks the password unportable even when that byte is printable. A copy
    // is judged by its bytes.
    TEST (VolumePasswordTest, WideCharacters)
    {
        VolumePassword accented (std::wstring (L"caf\u00e9"));
        // U+00E9 keeps its single byte, e9, which lies outside printable ASCII.
        EXPECT_EQ ("636166e9", ToHex (accented.GetData(), accented.Size()));
        EXPECT_FALSE (accented.IsPortable());

        VolumePassword polish (std::wstring (L"\u0141odz"));
        // U+0141 keeps only its low byte 0x41, 'A', so the bytes alone look portable.
        EXPECT_EQ ("416f647a", ToHex (polish.GetData(), polish.Size()));
        EXPECT_TRUE (polish.IsPortable());
        // CheckPortability also heeds a mark set when a character above 0xFF was narrowed, which
        // IsPortable does not.
        EXPECT_THROW_AT (polish.CheckPortability(), UnportablePassword, "Varnholde::VolumePassword::CheckPortability");
        // The copy carries only the bytes, so its check passes.
        CopyVolumePassword (polish)->CheckPortability();

        // The low byte of this character is 0xFF, which is unportable on its own.
        VolumePassword negative (std::wstring (1, wchar_t (-1)));
        EXPECT_THROW (negative.CheckPortability(), UnportablePassword);
    }

    // A shorter password set over a longer one leaves no byte of the longer
    // one behind: the whole buffer is sent to the core service.
    TEST (VolumePasswordTest, ShorterPasswordClearsTheRestOfTheBuffer)
    {
        VolumePassword password (std::wstring (L"secret"));
        // The vector from BytesOf lives until the end of the full expression, so its pointer stays
        // valid during Set.
        password.Set (BytesOf ("ab").data(), 2);

        EXPECT_EQ (2u, password.Size());
        Bytes expected (64, 0);
        expected[0] = 'a';
        expected[1] = 'b';
        EXPECT_EQ (ToHex (expected), ToHex (WholeBuffer (password)));
        EXPECT_TRUE (password == VolumePassword (BytesOf ("ab").data(), 2));

        const SharedPtr<Stream> stream = Serialized (password);
        const ConstBufferPtr wire = WireBytes (stream);
        // "cret" is the part of "secret" beyond the new size, and it must not appear anywhere in
        // the serialised stream.
        EXPECT_EQ (nullptr, memmem (wire.GetData(), wire.Size(), "cret", 4));

        // Setting a password from itself must leave its bytes unchanged.
        password.Set (password);
        EXPECT_EQ (ToHex (expected), ToHex (WholeBuffer (password)));
    }

    TEST (VolumePasswordTest, Equality)
    {
        VolumePassword abc (BytesOf ("abc").data(), 3), ab (BytesOf ("ab").data(), 2), abd (BytesOf ("abd").data(), 3);
        // Equality goes by content: a wide password equals a byte password with the same bytes.
        EXPECT_TRUE (abc == VolumePassword (std::wstring (L"abc")));
        EXPECT_FALSE (abc == ab);
        EXPECT_FALSE (abc == abd);
        // Two empty passwords are equal, however they were made.
        EXPECT_TRUE (VolumePassword() == VolumePassword (std::wstring()));
    }

    TEST (VolumePasswordTest, RoundTripKeepsBytesAndTheWireSizeNeverVaries)
    {
        const VolumePassword empty, longest (Bytes (64, 'x').data(), 64), typed (std::wstring (L"\u0141odz"));
        // The empty password sets the wire size that every other password must match.
        const size_t wireSize = WireBytes (Serialized (empty)).Size();
        // The size exceeds WipeDataSize plus MaxSize, so the full buffer and the wipe data are
        // sent for any length.
        EXPECT_GT (wireSize, VolumePassword::WipeDataSize + VolumePassword::MaxSize);

        for (const VolumePassword* sent : { &empty, &longest, &typed })
        {
            SharedPtr<Stream> stream = Serialized (*sent);
            EXPECT_EQ (wireSize, WireBytes (stream).Size());

            // DeserializeNew reads the class name and then the fields from the stream the writer
            // filled.
            SharedPtr<VolumePassword> received = Serializable::DeserializeNew<VolumePassword> (stream);
            EXPECT_TRUE (*received == *sent);
            // The zero bytes past the size also arrive unchanged.
            EXPECT_EQ (ToHex (WholeBuffer (*sent)), ToHex (WholeBuffer (*received)));
        }

        // The unportable mark does not travel; the bytes speak.
        SharedPtr<VolumePassword> received = Serializable::DeserializeNew<VolumePassword> (Serialized (typed));
        // The U+0141 password arrives as plain bytes, so the check passes on the receiving side.
        received->CheckPortability();

        // Nor does it stay behind in a password read over a marked one.
        VolumePassword reused (std::wstring (L"\u0141odz"));
        SharedPtr<Stream> stream = Serialized (VolumePassword (std::wstring (L"abc")));
        // The class name must be consumed by DeserializeHeader before Deserialize reads the fields
        // into an existing object.
        ASSERT_EQ ("VolumePassword", Serializable::DeserializeHeader (stream));
        reused.Deserialize (stream);
        EXPECT_TRUE (reused == VolumePassword (std::wstring (L"abc")));
        // Reading new contents clears the mark set at construction.
        reused.CheckPortability();
    }

    TEST (VolumePasswordTest, ReaderRefusesMalformedStreams)
    {
        const Bytes buffer (64, 'q');
        // The low 32 bits of 2^32 + 3 are 3, so that size is refused only if all 64 bits are
        // checked. The buffer must be exactly 64 bytes and the wipe data exactly WipeDataSize.
        struct { const char* Case; uint64 Size; size_t BufferSize; size_t WipeSize; } refused[] = {
            { "size 65", 65, 64, VolumePassword::WipeDataSize },
            { "size 2^32 + 3", (uint64 (1) << 32) + 3, 64, VolumePassword::WipeDataSize },
            { "63-byte buffer", 3, 63, VolumePassword::WipeDataSize },
            { "short wipe data", 3, 64, VolumePassword::WipeDataSize - 1 },
            { "long wipe data", 3, 64, VolumePassword::WipeDataSize + 1 },
        };

        for (const auto& c : refused)
        {
            SCOPED_TRACE (c.Case);
            VolumePassword password (std::wstring (L"kept"));
            SharedPtr<Stream> stream = HandMade (c.Size, Bytes (c.BufferSize, 'q'), c.WipeSize);
            ASSERT_EQ ("VolumePassword", Serializable::DeserializeHeader (stream));
            // Each case is refused, and the password still equals "kept", so nothing is changed
            // until the checks pass.
            EXPECT_THROW (password.Deserialize (stream), ParameterIncorrect);
            EXPECT_TRUE (password == VolumePassword (std::wstring (L"kept")));
        }

        // The reader consumes all of it: the next field follows.
        SharedPtr<Stream> stream = HandMade (64, buffer, VolumePassword::WipeDataSize);
        SharedPtr<VolumePassword> received = Serializable::DeserializeNew<VolumePassword> (stream);
        EXPECT_EQ (64u, received->Size());
        // The next field reads back as 7, so the reader took exactly the password's items.
        EXPECT_EQ (7u, Serializer (stream).DeserializeUInt32 ("NextField"));

        // Bytes past the size that a peer sends are not kept.
        Bytes withTail (64, 'r');
        // A size of 2 with 64 'r' bytes keeps the first two and zeroes the rest.
        received = Serializable::DeserializeNew<VolumePassword> (HandMade (2, withTail, VolumePassword::WipeDataSize));
        Bytes expected (64, 0);
        expected[0] = expected[1] = 'r';
        EXPECT_EQ (ToHex (expected), ToHex (WholeBuffer (*received)));
    }
}
