/*
 * Implements the named-value wire format declared in Serializer.h. Each public Serialize writes
 * the name through SerializeString, then the value through SerializeValue, SerializeString or
 * SerializeWString. Each public Deserialize first calls ValidateName, which reads a string and
 * compares it with the expected name, then reads the value with the matching private reader.
 * Fixed-width values pass through WriteTypedValue and Deserialize<T>, which agree on an 8-byte
 * width prefix, and string payloads are read through ReadPayload. Both ends must read and write in
 * the same order, since nothing on the wire is skipped or searched for.
 */
#include "platform/Serializer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/ForEach.h"
#include "platform/Memory.h"
#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Largest first block that ReadPayload reserves, however large the announced count.
        const size_t PayloadChunkSize = 64 * 1024;
        // Bytes per wide character on the wire, whatever the size of wchar_t.
        const size_t WideUnitSize = 4;

        // Each byte is shifted in below the previous ones, so the first is most significant: 00 00
        // 01 02 with width 4 gives 0x102.
        uint64 ReadBigEndian (const byte* bytes, size_t width)
        {
            uint64 value = 0;
            for (size_t i = 0; i < width; ++i)
                value = (value << 8) | bytes[i];
            return value;
        }

        // Byte i takes bits 8*(width-1-i), so width 4 and 0x01020304 give 01 02 03 04; bits above
        // the width are dropped.
        void WriteBigEndian (byte* bytes, uint64 value, size_t width)
        {
            for (size_t i = 0; i < width; ++i)
                bytes[i] = static_cast<byte> (value >> (8 * (width - 1 - i)));
        }

        // The width prefix and the value go out as two writes: the serializer
        // buffers nothing, callers needing one piece write to a MemoryStream.
        void WriteTypedValue (Stream& stream, uint64 value, size_t width)
        {
            byte bytes[sizeof (uint64)];
            // The prefix itself is always 8 bytes and holds the width: 4 for a uint32 goes out as
            // 00 00 00 00 00 00 00 04.
            WriteBigEndian (bytes, width, sizeof (bytes));
            stream.Write (ConstBufferPtr (bytes, sizeof (bytes)));

            WriteBigEndian (bytes, value, width);
            stream.Write (ConstBufferPtr (bytes, width));
        }

        // Reads the `size` bytes of a string payload (at least 1, checked by
        // the caller). The block grows only as bytes arrive, so a count larger
        // than what the stream holds ends in InsufficientData after reserving
        // at most about twice the bytes actually read. Replaced blocks are
        // wiped: strings may carry secrets.
        std::unique_ptr<SecureBuffer> ReadPayload (Stream& stream, size_t size)
        {
            std::unique_ptr<SecureBuffer> payload (new SecureBuffer (std::min (size, PayloadChunkSize)));
            size_t filled = 0;

            for (;;)
            {
                // Only the tail not yet filled is read, into the part of the block beyond the
                // bytes already there.
                stream.ReadCompleteBuffer (payload->GetRange (filled, payload->Size() - filled));
                filled = payload->Size();
                if (filled == size)
                    return payload;

                // The next block doubles the filled size while the remainder is larger than it,
                // and is otherwise exactly size: for 200 KiB the blocks are 64, 128, then 200 KiB.
                std::unique_ptr<SecureBuffer> larger (new SecureBuffer (size - filled > filled ? filled * 2 : size));
                // Carries the bytes already read into the new block before the old one goes.
                larger->CopyFrom (*payload);
                payload = std::move (larger);
            }
        }
    }

    template <class T>
    T Serializer::Deserialize ()
    {
        byte prefix[sizeof (uint64)];
        BoundStream->ReadCompleteBuffer (BufferPtr (prefix, sizeof (prefix)));

        // The stored width must match the requested type, so reading a uint32 where a uint64 was
        // written fails here.
        if (ReadBigEndian (prefix, sizeof (prefix)) != sizeof (T))
            throw ParameterIncorrect (SRC_POS);

        byte value[sizeof (T)];
        BoundStream->ReadCompleteBuffer (BufferPtr (value, sizeof (value)));
        // The width check ensures the value fits T, so the cast loses nothing.
        return static_cast<T> (ReadBigEndian (value, sizeof (value)));
    }

    void Serializer::Deserialize (const std::string& name, bool& value)
    {
        ValidateName (name);
        // Any byte other than 1 reads as false.
        value = Deserialize<byte>() == 1;
    }

    void Serializer::Deserialize (const std::string& name, uint32& value)
    {
        ValidateName (name);
        value = Deserialize<uint32>();
    }

    void Serializer::Deserialize (const std::string& name, int32& value)
    {
        ValidateName (name);
        // The uint32 bit pattern is cast back, so -1 written as 0xFFFFFFFF returns as -1.
        value = static_cast<int32> (Deserialize<uint32>());
    }

    void Serializer::Deserialize (const std::string& name, int64& value)
    {
        ValidateName (name);
        value = static_cast<int64> (Deserialize<uint64>());
    }

    void Serializer::Deserialize (const std::string& name, uint64& value)
    {
        ValidateName (name);
        value = Deserialize<uint64>();
    }

    void Serializer::Deserialize (const std::string& name, std::string& value)
    {
        ValidateName (name);
        value = DeserializeString();
    }

    void Serializer::Deserialize (const std::string& name, std::wstring& value)
    {
        ValidateName (name);
        value = DeserializeWString();
    }

    void Serializer::Deserialize (const std::string& name, const BufferPtr& data)
    {
        ValidateName (name);

        // The stored count must equal the caller's buffer size exactly; the bytes are then read
        // straight into that buffer.
        uint64 size = Deserialize<uint64>();
        if (size != static_cast<uint64> (data.Size()))
            throw ParameterIncorrect (SRC_POS);

        BoundStream->ReadCompleteBuffer (data);
    }

    bool Serializer::DeserializeBool (const std::string& name)
    {
        bool value;
        Deserialize (name, value);
        return value;
    }

    uint32 Serializer::DeserializeUInt32 (const std::string& name)
    {
        uint32 value;
        Deserialize (name, value);
        return value;
    }

    std::string Serializer::DeserializeString (const std::string& name)
    {
        ValidateName (name);
        return DeserializeString();
    }

    std::wstring Serializer::DeserializeWString (const std::string& name)
    {
        ValidateName (name);
        return DeserializeWString();
    }

    std::list<std::string> Serializer::DeserializeStringList (const std::string& name)
    {
        ValidateName (name);

        // The list grows element by element as they are read, so a count the
        // data cannot back ends in InsufficientData, not in a huge reservation.
        std::list<std::string> values;
        for (uint64 count = Deserialize<uint64>(); count > 0; --count)
            values.push_back (DeserializeString());

        return values;
    }

    std::list<std::wstring> Serializer::DeserializeWStringList (const std::string& name)
    {
        ValidateName (name);

        std::list<std::wstring> values;
        for (uint64 count = Deserialize<uint64>(); count > 0; --count)
            values.push_back (DeserializeWString());

        return values;
    }

    // A well-formed string arrives whole; one that held a NUL arrives cut at it.
    std::string Serializer::DeserializeString ()
    {
        // A count of 0 leaves no room even for the terminator.
        uint64 size = Deserialize<uint64>();
        // The upper bound matters only where size_t is narrower than 64 bits, and it is checked
        // before the cast below.
        if (size < 1 || size > std::numeric_limits<size_t>::max())
            throw ParameterIncorrect (SRC_POS);

        std::unique_ptr<SecureBuffer> payload = ReadPayload (*BoundStream, static_cast<size_t> (size));

        const char* text = reinterpret_cast<const char*> (payload->GetData());
        // The text ends at the first NUL, or at the payload's end if there is none: count 4 with
        // bytes a, b, 0, c gives "ab".
        const void* terminator = std::memchr (text, 0, payload->Size());
        size_t length = terminator ? static_cast<const char*> (terminator) - text : payload->Size();

        return std::string (text, length);
    }

    std::wstring Serializer::DeserializeWString ()
    {
        uint64 size = Deserialize<uint64>();
        // The count must cover whole units and at least the terminating one: 8 is one character
        // plus terminator, and 6 is rejected.
        if (size < WideUnitSize || size % WideUnitSize != 0 || size > std::numeric_limits<size_t>::max())
            throw ParameterIncorrect (SRC_POS);

        std::unique_ptr<SecureBuffer> payload = ReadPayload (*BoundStream, static_cast<size_t> (size));

        std::wstring text;
        for (size_t offset = 0; offset < payload->Size(); offset += WideUnitSize)
        {
            const byte* unit = payload->GetData() + offset;
            // Least significant byte first: 41 00 00 00 gives 0x41.
            uint32 character = uint32 (unit[0]) | uint32 (unit[1]) << 8 | uint32 (unit[2]) << 16 | uint32 (unit[3]) << 24;
            // A zero unit ends the text, as a NUL does for narrow strings.
            if (character == 0)
                break;
            text += static_cast<wchar_t> (character);
        }

        return text;
    }

    void Serializer::Serialize (const std::string& name, bool value)
    {
        SerializeString (name);
        // A bool goes out as a one-byte value, 1 or 0, under a width prefix of 1.
        SerializeValue (static_cast<byte> (value ? 1 : 0));
    }

    void Serializer::Serialize (const std::string& name, uint32 value)
    {
        SerializeString (name);
        SerializeValue (value);
    }

    void Serializer::Serialize (const std::string& name, int32 value)
    {
        // Delegating writes the name once and the bits as a uint32.
        Serialize (name, static_cast<uint32> (value));
    }

    void Serializer::Serialize (const std::string& name, int64 value)
    {
        SerializeString (name);
        SerializeValue (static_cast<uint64> (value));
    }

    void Serializer::Serialize (const std::string& name, uint64 value)
    {
        SerializeString (name);
        SerializeValue (value);
    }

    void Serializer::Serialize (const std::string& name, const std::string& value)
    {
        SerializeString (name);
        SerializeString (value);
    }

    void Serializer::Serialize (const std::string& name, const std::wstring& value)
    {
        SerializeString (name);
        SerializeWString (value);
    }

    void Serializer::Serialize (const std::string& name, const ConstBufferPtr& data)
    {
        SerializeString (name);
        // The buffer's count goes out as a typed 64-bit value, and the raw bytes follow with no
        // terminator.
        SerializeValue (static_cast<uint64> (data.Size()));
        BoundStream->Write (data);
    }

    void Serializer::Serialize (const std::string& name, const std::list<std::string>& values)
    {
        SerializeString (name);
        // The elements follow the count without names of their own, in the order
        // DeserializeStringList reads them.
        SerializeValue (static_cast<uint64> (values.size()));

        foreach (const std::string& value, values)
            SerializeString (value);
    }

    void Serializer::Serialize (const std::string& name, const std::list<std::wstring>& values)
    {
        SerializeString (name);
        SerializeValue (static_cast<uint64> (values.size()));

        foreach (const std::wstring& value, values)
            SerializeWString (value);
    }

    void Serializer::SerializeString (const std::string& value)
    {
        // The count includes the terminator that c_str supplies: "ab" is written as count 3, then
        // a, b, 0. Bytes after an embedded NUL are written but dropped on reading.
        SerializeValue (static_cast<uint64> (value.size() + 1));
        BoundStream->Write (ConstBufferPtr (reinterpret_cast<const byte*> (value.c_str()), value.size() + 1));
    }

    void Serializer::SerializeWString (const std::wstring& value)
    {
        // One 4-byte unit per character plus one for the terminator: "ab" needs 12 bytes.
        SecureBuffer units ((value.size() + 1) * WideUnitSize);
        byte* unit = units.GetData();

        for (wchar_t character : value)
        {
            uint32 bits = static_cast<uint32> (character);
            unit[0] = static_cast<byte> (bits);
            unit[1] = static_cast<byte> (bits >> 8);
            unit[2] = static_cast<byte> (bits >> 16);
            unit[3] = static_cast<byte> (bits >> 24);
            unit += WideUnitSize;
        }
        // After the loop, unit points at the last slot, which becomes the zero terminator.
        Memory::Zero (unit, WideUnitSize);

        SerializeValue (static_cast<uint64> (units.Size()));
        BoundStream->Write (units);
    }

    // The three overloads take the width from the parameter type, which is why callers cast to
    // byte, uint32 or uint64 first.
    void Serializer::SerializeValue (byte value)
    {
        WriteTypedValue (*BoundStream, value, sizeof (value));
    }

    void Serializer::SerializeValue (uint32 value)
    {
        WriteTypedValue (*BoundStream, value, sizeof (value));
    }

    void Serializer::SerializeValue (uint64 value)
    {
        WriteTypedValue (*BoundStream, value, sizeof (value));
    }

    void Serializer::ValidateName (const std::string& name)
    {
        // Reading the name consumes it, so on success the stream stands at the value.
        if (DeserializeString() != name)
            throw ParameterIncorrect (SRC_POS);
    }
}
