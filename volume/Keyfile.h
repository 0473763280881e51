#ifndef VARNHOLDE_VOLUME_KEYFILE_H
#define VARNHOLDE_VOLUME_KEYFILE_H

#include <list>
#include <string>

#include "platform/Buffer.h"
#include "platform/FilesystemPath.h"
#include "platform/SharedPtr.h"
#include "platform/Stream.h"
#include "volume/VolumePassword.h"

namespace Varnholde
{
    class Keyfile;
    // A null list and an empty one both mean "no keyfiles"; they differ only
    // on the wire (see SerializeList).
    typedef std::list<SharedPtr<Keyfile> > KeyfileList;

    // A keyfile named by a path: a file, a directory standing for every
    // regular file in it whose name does not begin with ".", or a keyfile on
    // a security token ("token://slot/<n>/file/<name>"). The path is only
    // examined when the keyfiles are applied to a password.
    //
    // Application mixes the first mebibyte of each keyfile into a 64-byte
    // pool that starts as the password: a running CRC-32 register, never
    // complemented, is added byte by byte to the pool after every input
    // byte. The additions commute, so the order of the keyfiles does not
    // matter, while a keyfile given twice counts twice. This mixing is part
    // of the volume format.
    class Keyfile
    {
    public:
        explicit Keyfile (const FilesystemPath& path) : Path (path) { }
        virtual ~Keyfile () { }

        operator FilesystemPath () const { return Path; }
        FilesystemPath GetPath () const { return Path; }

        // Mixes this keyfile into the pool (PoolSize bytes). A directory is
        // refused (ParameterIncorrect): ApplyListToPassword expands it first.
        void Apply (const BufferPtr& pool) const;

        // The password to derive header keys from: the password itself (a
        // new empty one for null) without keyfiles, otherwise a new 64-byte
        // password made from the password and every keyfile. The password
        // and the list given are never changed. Directories are expanded;
        // one that yields no keyfile is KeyfilePathEmpty.
        static SharedPtr<VolumePassword> ApplyListToPassword (SharedPtr<KeyfileList> keyfiles, SharedPtr<VolumePassword> password);

        // name + "Null" (bool, true for a null list), then, for a list, the
        // paths under name as a list of wide strings.
        static void SerializeList (SharedPtr<Stream> stream, const std::string& name, SharedPtr<KeyfileList> keyfiles);
        static SharedPtr<KeyfileList> DeserializeList (SharedPtr<Stream> stream, const std::string& name);

        // Set when the last ApplyListToPassword skipped a file whose name
        // begins with "." in a keyfile directory; the user interface reads
        // and clears it to add a hint to a wrong-password message. Main
        // thread only.
        static bool HiddenFileSkipped;

        static constexpr size_t PoolSize = VolumePassword::MaxSize;
        // Bytes of one keyfile that count; the rest is never read.
        static constexpr size_t MaxProcessedLength = 1024 * 1024;
        static constexpr size_t ReadBufferSize = 256 * 1024;

    protected:
        FilesystemPath Path;
    };
}

#endif
