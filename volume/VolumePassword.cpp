/*
 * Holds a password in a fixed, zeroed secure buffer. Every Set path leads to the byte Set, which
 * checks the size before touching anything, copies the bytes, wipes the tail and recomputes the
 * portability mark. Serialisation writes the full buffer plus a zero block. Deserialize reads all
 * three fields before handing the bytes to Set.
 */
#include "volume/VolumePassword.h"

#include <cstring>

#include "platform/Memory.h"
#include "platform/PlatformExceptions.h"
#include "platform/Serializer.h"
#include "platform/SerializerFactory.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    VolumePassword::VolumePassword () : PasswordSize (0), Unportable (false)
    {
        AllocateBuffer();
    }

    VolumePassword::VolumePassword (const byte* password, size_t size) : PasswordSize (0), Unportable (false)
    {
        Set (password, size);
    }

    VolumePassword::VolumePassword (const std::wstring& password) : PasswordSize (0), Unportable (false)
    {
        Set (password.c_str(), password.size());
    }

    void VolumePassword::AllocateBuffer ()
    {
        if (PasswordBuffer.IsAllocated())
            return;

        // Zeroed, so that no byte of the heap's earlier content is ever sent.
        PasswordBuffer.Allocate (MaxSize);
        PasswordBuffer.Zero();
    }

    bool VolumePassword::operator== (const VolumePassword& other) const
    {
        return Memory::Compare (GetData(), Size(), other.GetData(), other.Size()) == 0;
    }

    void VolumePassword::CheckPortability () const
    {
        if (Unportable || !IsPortable())
            throw UnportablePassword (SRC_POS);
    }

    bool VolumePassword::IsPortable () const
    {
        for (size_t i = 0; i < PasswordSize; ++i)
        {
            // The range 0x20 to 0x7E is printable ASCII. An empty password has no byte to fail, so
            // it counts as portable.
            if (GetData()[i] < 0x20 || GetData()[i] > 0x7E)
                return false;
        }

        return true;
    }

    void VolumePassword::Set (const byte* password, size_t size)
    {
        // The size is checked before the buffer is touched, which is what keeps a refused password
        // from altering the old one.
        if (size > MaxSize)
            throw PasswordTooLong (SRC_POS);

        AllocateBuffer();

        // The source may be this password's own buffer.
        if (size > 0)
            std::memmove (PasswordBuffer.GetData(), password, size);
        // Wiping from size to the end keeps the tail zero: setting 10 bytes after a 20-byte
        // password clears bytes 10 to 63.
        Memory::Erase (PasswordBuffer.GetData() + size, MaxSize - size);

        PasswordSize = size;
        // The mark is recomputed from the bytes, so any earlier wide-text mark is dropped.
        Unportable = !IsPortable();
    }

    void VolumePassword::Set (const wchar_t* password, size_t length)
    {
        if (length > MaxSize)
            throw PasswordTooLong (SRC_POS);

        SecureBuffer passwordBytes (MaxSize);
        bool characterAboveByte = false;

        for (size_t i = 0; i < length; ++i)
        {
            // Only the low byte survives: 0x141 is kept as 0x41, a printable byte, so the bytes
            // alone would pass as portable.
            const uint32 character = static_cast<uint32> (password[i]);
            passwordBytes[i] = static_cast<byte> (character);
            if (character > 0xFF)
                characterAboveByte = true;
        }

        Set (passwordBytes.GetData(), length);

        // Set has just recomputed the mark, so the wide-character finding must be applied after
        // it.
        if (characterAboveByte)
            Unportable = true;
    }

    void VolumePassword::Set (const ConstBufferPtr& password)
    {
        Set (password.GetData(), password.Size());
    }

    void VolumePassword::Set (const VolumePassword& password)
    {
        Set (password.GetData(), password.Size());
    }

    void VolumePassword::Deserialize (SharedPtr<Stream> stream)
    {
        Serializer serializer (stream);

        uint64 size;
        serializer.Deserialize ("PasswordSize", size);
        // This check comes before anything is read into the password. Set runs last, so a failure
        // while reading the buffer or the zero block also leaves the old password.
        if (size > MaxSize)
            throw ParameterIncorrect (SRC_POS);

        SecureBuffer receivedBuffer (MaxSize);
        serializer.Deserialize ("PasswordBuffer", receivedBuffer);

        // Carries nothing, but the enclosing object's fields follow it.
        SecureBuffer wipeData (WipeDataSize);
        serializer.Deserialize ("WipeData", wipeData);

        Set (receivedBuffer.GetData(), static_cast<size_t> (size));
    }

    void VolumePassword::Serialize (SharedPtr<Stream> stream) const
    {
        // The base part goes first, ahead of the three named fields.
        Serializable::Serialize (stream);

        Serializer serializer (stream);
        serializer.Serialize ("PasswordSize", static_cast<uint64> (PasswordSize));
        serializer.Serialize ("PasswordBuffer", ConstBufferPtr (PasswordBuffer));

        Buffer wipeData (WipeDataSize);
        wipeData.Zero();
        serializer.Serialize ("WipeData", ConstBufferPtr (wipeData));
    }

    Serializable* VolumePassword::CreateInstance ()
    {
        return new VolumePassword();
    }

    SharedPtr<VolumePassword> CopyVolumePassword (const VolumePassword& password)
    {
        SharedPtr<VolumePassword> copy (new VolumePassword());
        // Set copies the bytes into the new object's own buffer, and the copy's mark comes from
        // those bytes alone.
        copy->Set (password);
        return copy;
    }

    // Registers the class with SerializerFactory when the program starts.
    static const SerializerFactory::Registration VolumePasswordRegistration {
        VARNHOLDE_SERIALIZABLE_ENTRY (VolumePassword)
    };
}
