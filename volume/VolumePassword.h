#ifndef VARNHOLDE_VOLUME_VOLUMEPASSWORD_H
#define VARNHOLDE_VOLUME_VOLUMEPASSWORD_H

#include <string>

#include "platform/Buffer.h"
#include "platform/PlatformBase.h"
#include "platform/Serializable.h"
#include "platform/SharedPtr.h"
#include "platform/Stream.h"

namespace Varnholde
{
    // The secret a header key is derived from: at most 64 bytes, typed,
    // given or produced by keyfile application, in a secure buffer of exactly
    // 64 bytes. Bytes past the size are kept zero, so that a longer password
    // set earlier never travels on with the buffer (the whole buffer is sent).
    //
    // A password is portable when every byte is printable ASCII; a password
    // set from wide text is also marked unportable when a character lay above
    // 0xFF (only its low byte is kept). The mark is not sent: a received
    // password is judged by its bytes alone.
    //
    // Serialised as "PasswordSize" (uint64), "PasswordBuffer" (all 64 bytes)
    // and "WipeData" (128 KiB of zeros that readers consume and drop).
    class VolumePassword : public Serializable
    {
    public:
        VolumePassword ();
        VolumePassword (const byte* password, size_t size);
        explicit VolumePassword (const std::wstring& password);
        VolumePassword (const VolumePassword&) = delete;
        VolumePassword& operator= (const VolumePassword&) = delete;
        ~VolumePassword () override { }

        // Same size and the same bytes over that size.
        bool operator== (const VolumePassword& other) const;
        bool operator!= (const VolumePassword& other) const { return !(*this == other); }

        // UnportablePassword when marked or not portable.
        void CheckPortability () const;
        const byte* GetData () const { return PasswordBuffer.GetData(); }
        bool IsEmpty () const { return PasswordSize == 0; }
        bool IsPortable () const;
        // PasswordTooLong above MaxSize bytes (or characters); a refused
        // password leaves the old one as it was.
        void Set (const byte* password, size_t size);
        void Set (const wchar_t* password, size_t length);
        void Set (const ConstBufferPtr& password);
        // Takes the bytes; the mark is recomputed from them.
        void Set (const VolumePassword& password);
        size_t Size () const { return PasswordSize; }

        // A size above MaxSize in the stream is refused with ParameterIncorrect
        // and changes nothing.
        void Deserialize (SharedPtr<Stream> stream) override;
        void Serialize (SharedPtr<Stream> stream) const override;

        static Serializable* CreateInstance ();

        static constexpr size_t MaxSize = 64;
        static constexpr size_t WipeDataSize = 128 * 1024;

    protected:
        void AllocateBuffer ();

        SecureBuffer PasswordBuffer;
        size_t PasswordSize;
        bool Unportable;
    };

    // A new, independent copy (wherever a password is kept or passed on).
    SharedPtr<VolumePassword> CopyVolumePassword (const VolumePassword& password);
}

#endif
