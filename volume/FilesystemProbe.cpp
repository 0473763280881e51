/*
 * Decides whether a buffer of decrypted bytes begins with a filesystem superblock that libblkid
 * recognises. The bytes are first copied into an anonymous memory-backed file, because libblkid
 * probes through a descriptor. A probe is then pointed at that descriptor over exactly the
 * buffer's length, restricted to superblock detection that reports the type, and run once. The
 * memory file is declared before the probe, so it is destroyed after the probe has been freed.
 */
#include "volume/FilesystemProbe.h"

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <type_traits>

#include <blkid/blkid.h>

#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        struct ProbeDeleter
        {
            // Lets unique_ptr free the probe on every exit path, including the throw after a
            // failed setup call.
            void operator() (blkid_probe probe) const { blkid_free_probe (probe); }
        };

        // A file in memory whose pages go when it is closed: libblkid reads
        // only from descriptors, and the plain data must not reach a disk.
        class MemoryFile
        {
        public:
            explicit MemoryFile (const ConstBufferPtr& content) : Descriptor (memfd_create ("varnholde-probe", MFD_CLOEXEC))
            {
                if (Descriptor == -1)
                    throw SystemException (SRC_POS);

                // pwrite may write fewer bytes than asked, so the loop writes again from the
                // offset reached until the whole buffer is in the file.
                for (size_t written = 0; written < content.Size();)
                {
                    const ssize_t count = pwrite (Descriptor, content.GetData() + written, content.Size() - written, static_cast<off_t> (written));
                    if (count <= 0)
                    {
                        // The destructor does not run when a constructor throws, so the descriptor
                        // must be closed here or it would stay open.
                        close (Descriptor);
                        throw SystemException (SRC_POS);
                    }
                    written += static_cast<size_t> (count);
                }
            }

            // Copying is deleted so that the descriptor is closed by exactly one destructor.
            MemoryFile (const MemoryFile&) = delete;
            MemoryFile& operator= (const MemoryFile&) = delete;

            ~MemoryFile () { close (Descriptor); }

            int GetDescriptor () const { return Descriptor; }

        private:
            const int Descriptor;
        };
    }

    bool FilesystemProbe::HoldsFilesystem (const ConstBufferPtr& startOfDataArea)
    {
        const MemoryFile plain (startOfDataArea);

        // blkid_probe is itself a pointer type; unique_ptr needs the type it points to.
        std::unique_ptr<std::remove_pointer<blkid_probe>::type, ProbeDeleter> probe (blkid_new_probe());
        // The conditions short-circuit, so setup stops at the first failing call; every setup
        // failure is reported as ENOMEM.
        if (!probe || blkid_probe_set_device (probe.get(), plain.GetDescriptor(), 0, static_cast<blkid_loff_t> (startOfDataArea.Size())) != 0
            || blkid_probe_enable_superblocks (probe.get(), 1) != 0 || blkid_probe_set_superblocks_flags (probe.get(), BLKID_SUBLKS_TYPE) != 0)
        {
            throw SystemException (SRC_POS, ENOMEM);
        }

        // Two signatures at once (-2) are still more than noise shows.
        const int result = blkid_do_safeprobe (probe.get());
        // blkid_do_safeprobe returns 1 when nothing is found and -1 on error; both give false.
        return result == 0 || result == -2;
    }
}
