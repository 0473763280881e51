/*
 * Mixes keyfiles into the password pool and carries keyfile lists through a stream.
 * ApplyListToPassword expands directories into their non-hidden files, copies the password into a
 * zeroed pool of PoolSize bytes and calls Apply for each keyfile. Apply reads either a token
 * keyfile's value or up to MaxProcessedLength bytes of the file, and feeds them to a PoolMixer
 * that holds the CRC register and the pool position for that keyfile alone. HiddenFileSkipped is
 * shared static state, cleared at the start of each list that has keyfiles. SerializeList and
 * DeserializeList write and read the same two named entries.
 */
#include "volume/Keyfile.h"

#include <algorithm>
#include <vector>

#include "crypto/common/Crc32.h"
#include "platform/Directory.h"
#include "platform/File.h"
#include "platform/Memory.h"
#include "platform/PlatformExceptions.h"
#include "platform/Serializer.h"
#include "token/SecurityToken.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    bool Keyfile::HiddenFileSkipped = false;

    namespace
    {
        // The running state of one keyfile's mixing: the CRC register and the
        // pool position, both restarting for every keyfile, and how many bytes
        // have counted so far. The register follows the keyfile's bytes, so
        // it is wiped when the keyfile is done.
        class PoolMixer
        {
        public:
            // The register starts at all ones and the position at 0 for every keyfile; the pool
            // pointer must stay valid for the mixer's life.
            explicit PoolMixer (const BufferPtr& pool) : Pool (pool.GetData()), Crc (0xFFFFFFFF), Position (0), MixedLength (0) { }
            PoolMixer (const PoolMixer&) = delete;
            PoolMixer& operator= (const PoolMixer&) = delete;

            ~PoolMixer ()
            {
                Memory::Erase (&Crc, sizeof (Crc));
                Memory::Erase (&Position, sizeof (Position));
            }

            // Mixes in the data, or as much of it as the keyfile limit leaves.
            void Mix (const byte* data, size_t length)
            {
                // Once MaxProcessedLength bytes have counted, further calls add nothing.
                length = std::min (length, GetRemainingLength());
                for (size_t i = 0; i < length; ++i)
                {
                    // One table step of the CRC update per input byte; the register is never
                    // complemented at the end.
                    Crc = (Crc >> 8) ^ crc32_table[(Crc ^ data[i]) & 0xFF];

                    // The register's four bytes, highest first, are added to four consecutive pool
                    // bytes, each addition wrapping modulo 256.
                    Pool[Position] = static_cast<byte> (Pool[Position] + static_cast<byte> (Crc >> 24));
                    Pool[Position + 1] = static_cast<byte> (Pool[Position + 1] + static_cast<byte> (Crc >> 16));
                    Pool[Position + 2] = static_cast<byte> (Pool[Position + 2] + static_cast<byte> (Crc >> 8));
                    Pool[Position + 3] = static_cast<byte> (Pool[Position + 3] + static_cast<byte> (Crc));

                    // With a 64-byte pool, every 16 input bytes bring Position back to 0; the
                    // equality test relies on PoolSize being a multiple of 4.
                    Position += 4;
                    if (Position == Keyfile::PoolSize)
                        Position = 0;
                }

                MixedLength += length;
            }

            size_t GetMixedLength () const { return MixedLength; }
            // Cannot underflow, because Mix never counts more than remains.
            size_t GetRemainingLength () const { return Keyfile::MaxProcessedLength - MixedLength; }

        private:
            byte* Pool;
            uint32 Crc;
            size_t Position;
            size_t MixedLength;
        };

        // A token keyfile's value is as secret as a file's content.
        class ErasedOnExit
        {
        public:
            // Holds a reference, so the vector must outlive this object; Apply declares the vector
            // first, which destroys it last.
            explicit ErasedOnExit (std::vector<byte>& bytes) : Bytes (bytes) { }
            ErasedOnExit (const ErasedOnExit&) = delete;
            ErasedOnExit& operator= (const ErasedOnExit&) = delete;
            // Erases whatever the vector holds at scope exit, including when reading or mixing
            // throws.
            ~ErasedOnExit () { Memory::Erase (Bytes.data(), Bytes.size()); }

        private:
            std::vector<byte>& Bytes;
        };
    }

    void Keyfile::Apply (const BufferPtr& pool) const
    {
        if (pool.Size() != PoolSize)
            throw ParameterIncorrect (SRC_POS);

        // A path that cannot be examined may still be a token keyfile.
        if (Path.IsDirectory())
            throw ParameterIncorrect (SRC_POS);

        PoolMixer mixer (pool);

        // Token paths are recognised before any attempt to open the path as a file.
        if (SecurityToken::IsTokenKeyfilePath (Path))
        {
            std::vector<byte> keyfileData;
            ErasedOnExit erasedData (keyfileData);

            SecurityTokenKeyfile tokenKeyfile ((std::wstring (Path)));
            SecurityToken::ReadKeyfileData (tokenKeyfile, keyfileData);

            if (keyfileData.empty())
                throw InsufficientData (SRC_POS, std::wstring (Path));

            mixer.Mix (keyfileData.data(), keyfileData.size());
            return;
        }

        File file;
        file.Open (Path, File::FileOpenMode::ExistingReadOnly);

        // With a 1 MiB limit, a large file takes four full 256 KiB reads.
        SecureBuffer readBuffer (ReadBufferSize);

        // Never asks for more than the limit leaves, so that nothing past the
        // first mebibyte is read, also from a pipe or a device.
        while (mixer.GetRemainingLength() > 0)
        {
            // A read asks for no more than the limit leaves: with 100 KiB remaining, only 100 KiB
            // is requested.
            BufferPtr block = readBuffer.GetRange (0, std::min (readBuffer.Size(), mixer.GetRemainingLength()));
            uint64 count = file.Read (block);
            // A read of 0 bytes is taken as the end of the file.
            if (count == 0)
                break;

            mixer.Mix (block.GetData(), static_cast<size_t> (count));
        }

        // An empty file is refused instead of leaving the pool as the password alone.
        if (mixer.GetMixedLength() == 0)
            throw InsufficientData (SRC_POS, std::wstring (Path));
    }

    SharedPtr<VolumePassword> Keyfile::ApplyListToPassword (SharedPtr<KeyfileList> keyfiles, SharedPtr<VolumePassword> password)
    {
        if (!password)
            password.Reset (new VolumePassword());

        // Without keyfiles, the given password object is returned unchanged, not a copy.
        if (!keyfiles || keyfiles->empty())
            return password;

        // Cleared only for lists with keyfiles, so an earlier value survives a call without
        // keyfiles.
        HiddenFileSkipped = false;

        // The caller's list stays as it was: directories are expanded into
        // a list of our own.
        KeyfileList expandedKeyfiles;

        for (const SharedPtr<Keyfile>& keyfile : *keyfiles)
        {
            const FilesystemPath path = *keyfile;
            // Files and token paths are kept as given; only directories are expanded.
            if (!path.IsDirectory())
            {
                expandedKeyfiles.push_back (keyfile);
                continue;
            }

            size_t filesTaken = 0;
            for (const SharedPtr<FilePath>& filePath : Directory::GetFilePaths (path, true))
            {
                const std::wstring baseName = filePath->ToBaseName();
                // An empty base name is not treated as hidden.
                if (!baseName.empty() && baseName[0] == L'.')
                {
                    HiddenFileSkipped = true;
                    continue;
                }

                expandedKeyfiles.push_back (SharedPtr<Keyfile> (new Keyfile (*filePath)));
                ++filesTaken;
            }

            // A directory that yields no file, or only hidden ones, stops the whole application
            // before any keyfile is mixed.
            if (filesTaken == 0)
                throw KeyfilePathEmpty (SRC_POS, std::wstring (path));
        }

        // The pool is zeroed first, so a password shorter than the pool leaves zeros after it.
        SecureBuffer pool (PoolSize);
        pool.Zero();
        Memory::Copy (pool.GetData(), password->GetData(), password->Size());

        for (const SharedPtr<Keyfile>& keyfile : expandedKeyfiles)
            keyfile->Apply (pool);

        // The result is always PoolSize bytes long, whatever the length of the original password.
        return SharedPtr<VolumePassword> (new VolumePassword (pool.GetData(), pool.Size()));
    }

    void Keyfile::SerializeList (SharedPtr<Stream> stream, const std::string& name, SharedPtr<KeyfileList> keyfiles)
    {
        Serializer serializer (stream);
        // The flag is written even for an empty list, so that a reader can tell a null list from
        // an empty one.
        serializer.Serialize (name + "Null", !keyfiles);

        if (!keyfiles)
            return;

        std::list<std::wstring> paths;
        for (const SharedPtr<Keyfile>& keyfile : *keyfiles)
            paths.push_back (std::wstring (keyfile->GetPath()));

        serializer.Serialize (name, paths);
    }

    SharedPtr<KeyfileList> Keyfile::DeserializeList (SharedPtr<Stream> stream, const std::string& name)
    {
        Serializer serializer (stream);
        // The flag is read first, so the list entry is never read for a null list.
        if (serializer.DeserializeBool (name + "Null"))
            return SharedPtr<KeyfileList>();

        SharedPtr<KeyfileList> keyfiles (new KeyfileList);
        // Each path becomes a new Keyfile and is not examined until it is applied.
        for (const std::wstring& path : serializer.DeserializeWStringList (name))
            keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (path)));

        return keyfiles;
    }
}
