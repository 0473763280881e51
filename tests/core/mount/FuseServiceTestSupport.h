#ifndef VARNHOLDE_TESTS_CORE_MOUNT_FUSESERVICETESTSUPPORT_H
#define VARNHOLDE_TESTS_CORE_MOUNT_FUSESERVICETESTSUPPORT_H

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/MemoryStream.h"
#include "platform/Serializable.h"
#include "platform/Serializer.h"
#include "platform/SharedPtr.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/ChildWait.h"
#include "tests/support/mount/ServedVolume.h"
#include "volume/Volume.h"
#include "volume/VolumeInfo.h"

namespace Varnholde
{
    // Files of a served volume read and written with plain system calls, as
    // the loop driver and the core meet them.
    namespace FuseServiceTesting
    {
        const int ChildTimeout = 20000;     // milliseconds
        const uint64_t DataSize = ServedVolume::HostSize - 262144;

        // What a read gave; the error number of a failed open or read.
        struct ReadResult
        {
            int Error = 0;
            Bytes Data;
        };

        // direct: past the page cache, so that the server sees the very
        // offset and size asked for.
        inline ReadResult ReadAt (const std::string& path, uint64_t offset, size_t size, bool direct = false)
        {
            ReadResult result;
            const int descriptor = open (path.c_str(), O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
            if (descriptor == -1)
            {
                result.Error = errno;
                return result;
            }

            result.Data.resize (size);
            const ssize_t count = pread (descriptor, result.Data.data(), size, static_cast<off_t> (offset));
            result.Error = count == -1 ? errno : 0;
            result.Data.resize (count == -1 ? 0 : static_cast<size_t> (count));
            close (descriptor);
            return result;
        }

        inline Bytes ReadWhole (const std::string& path)
        {
            const ReadResult result = ReadAt (path, 0, 1 << 16);
            if (result.Error != 0)
                throw std::runtime_error ("cannot read " + path + ": " + std::strerror (result.Error));
            return result.Data;
        }

        // 0 when every byte was written, else the error number. direct: in
        // one request (through the page cache the kernel sends a request per
        // page).
        inline int WriteAt (const std::string& path, uint64_t offset, const Bytes& data, bool direct = false)
        {
            const int descriptor = open (path.c_str(), O_WRONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
            if (descriptor == -1)
                return errno;

            const ssize_t count = pwrite (descriptor, data.data(), data.size(), static_cast<off_t> (offset));
            const int error = count == -1 ? errno : count == static_cast<ssize_t> (data.size()) ? 0 : EIO;
            close (descriptor);
            return error;
        }

        inline SharedPtr<VolumeInfo> ReadControl (const ServedVolume& served)
        {
            const Bytes content = ReadWhole (served.GetControlPath());
            return Serializable::DeserializeNew<VolumeInfo> (SharedPtr<Stream> (new MemoryStream (ConstBufferPtr (content.data(), content.size()))));
        }

        // What the volume layer decrypts at that place of the data area.
        inline Bytes Decrypted (Volume& volume, uint64_t offset, size_t size)
        {
            const uint64_t start = offset / ServedVolume::SectorSize * ServedVolume::SectorSize;
            const uint64_t end = (offset + size + ServedVolume::SectorSize - 1) / ServedVolume::SectorSize * ServedVolume::SectorSize;
            Bytes sectors (end - start);
            volume.ReadSectors (BufferPtr (sectors.data(), sectors.size()), start);
            return Bytes (sectors.begin() + static_cast<ptrdiff_t> (offset - start), sectors.begin() + static_cast<ptrdiff_t> (offset - start + size));
        }

        // The device information as the core writes it to "/control".
        inline Bytes DeviceInformation (const std::string& virtualDevice, const std::string& loopDevice)
        {
            MemoryStream* memory = new MemoryStream;
            Serializer serializer ((SharedPtr<Stream> (memory)));
            serializer.Serialize ("VirtualDevice", virtualDevice);
            serializer.Serialize ("LoopDevice", loopDevice);
            const ConstBufferPtr bytes = *memory;
            return Bytes (bytes.GetData(), bytes.GetData() + bytes.Size());
        }

        // Runs body in a child process that goes into directory as root (so
        // that no directory above it needs to let the user in) and then
        // becomes that user and group: body's answer, or why there is none.
        inline std::string RunAsUser (uid_t user, gid_t group, const std::string& directory, const std::function<std::string ()>& body)
        {
            int answerPipe[2];
            if (pipe2 (answerPipe, O_CLOEXEC) != 0)
                return std::string ("pipe: ") + std::strerror (errno);

            const pid_t child = fork();
            if (child == 0)
            {
                close (answerPipe[0]);
                std::string answer;
                if (chdir (directory.c_str()) != 0 || setgroups (0, nullptr) != 0 || setgid (group) != 0 || setuid (user) != 0)
                {
                    answer = "cannot become user " + std::to_string (user) + ": " + std::strerror (errno);
                }
                else
                {
                    try
                    {
                        answer = body();
                    }
                    catch (const std::exception& e)
                    {
                        answer = std::string ("threw ") + e.what();
                    }
                }

                const ssize_t written = write (answerPipe[1], answer.data(), answer.size());
                _exit (written == static_cast<ssize_t> (answer.size()) ? 0 : 1);
            }

            close (answerPipe[1]);
            std::string answer;
            if (child == -1)
                answer = std::string ("fork: ") + std::strerror (errno);

            pollfd readable = { answerPipe[0], POLLIN, 0 };
            char block[4096];
            ssize_t count;
            while (child != -1 && poll (&readable, 1, ChildTimeout) == 1 && (count = read (answerPipe[0], block, sizeof (block))) > 0)
                answer.append (block, static_cast<size_t> (count));
            close (answerPipe[0]);

            if (child != -1 && WaitForChildOrKill (child, ChildTimeout) == -1)
                answer += " (the child did not end; killed)";
            return answer;
        }

        // 0, or the error number of the call that failed with -1.
        inline int ErrorOf (int result)
        {
            return result == -1 ? errno : 0;
        }
    }
}

#endif
