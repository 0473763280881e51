#ifndef VARNHOLDE_PLATFORM_SERIALIZER_H
#define VARNHOLDE_PLATFORM_SERIALIZER_H

#include <list>
#include <string>

#include "platform/Buffer.h"
#include "platform/PlatformBase.h"
#include "platform/SharedPtr.h"
#include "platform/Stream.h"

namespace Varnholde
{
    // Named values on a stream, in the one wire format of the system. Every
    // value is preceded by its name (a string); the reader names the value it
    // expects and fails with ParameterIncorrect when another one comes.
    //
    //   width prefix  8 bytes, big-endian count of the value bytes that follow: 1, 4 or 8
    //   bool          prefix 1, one byte (only 1 reads as true)
    //   32/64-bit     prefix 4/8, the value most significant byte first
    //   string        64-bit count = length + 1, the bytes, a NUL
    //   wide string   64-bit count = 4 x (length + 1), 32-bit units least significant byte first, a 0 unit
    //   buffer        64-bit count, the bytes
    //   string lists  64-bit element count, the elements
    //
    // Input may come from a less privileged process: counts are checked
    // before use and memory grows only with bytes actually received, so no
    // input can make a read go out of bounds or allocate without bound.
    class Serializer
    {
    public:
        explicit Serializer (SharedPtr<Stream> stream) : BoundStream (stream) { }
        virtual ~Serializer () { }

        void Serialize (const std::string& name, bool value);
        void Serialize (const std::string& name, uint32 value);
        void Serialize (const std::string& name, int32 value);   // as uint32
        void Serialize (const std::string& name, int64 value);
        void Serialize (const std::string& name, uint64 value);
        void Serialize (const std::string& name, const std::string& value);
        void Serialize (const std::string& name, const std::wstring& value);
        // A literal would otherwise convert to bool rather than to a string.
        void Serialize (const std::string& name, const char* value) { Serialize (name, std::string (value)); }
        void Serialize (const std::string& name, const wchar_t* value) { Serialize (name, std::wstring (value)); }
        void Serialize (const std::string& name, const ConstBufferPtr& data);
        void Serialize (const std::string& name, const std::list<std::string>& values);
        void Serialize (const std::string& name, const std::list<std::wstring>& values);

        void Deserialize (const std::string& name, bool& value);
        void Deserialize (const std::string& name, uint32& value);
        void Deserialize (const std::string& name, int32& value);   // as uint32
        void Deserialize (const std::string& name, int64& value);
        void Deserialize (const std::string& name, uint64& value);
        void Deserialize (const std::string& name, std::string& value);
        void Deserialize (const std::string& name, std::wstring& value);
        // The stored count must equal the view's size: the reader knows it in advance.
        void Deserialize (const std::string& name, const BufferPtr& data);

        bool DeserializeBool (const std::string& name);
        uint32 DeserializeUInt32 (const std::string& name);
        std::string DeserializeString (const std::string& name);
        std::wstring DeserializeWString (const std::string& name);
        std::list<std::string> DeserializeStringList (const std::string& name);
        std::list<std::wstring> DeserializeWStringList (const std::string& name);

    private:
        template <class T> T Deserialize ();
        std::string DeserializeString ();
        std::wstring DeserializeWString ();
        void SerializeString (const std::string& value);
        void SerializeWString (const std::wstring& value);
        void SerializeValue (byte value);
        void SerializeValue (uint32 value);
        void SerializeValue (uint64 value);
        void ValidateName (const std::string& name);

        SharedPtr<Stream> BoundStream;
    };
}

#endif
