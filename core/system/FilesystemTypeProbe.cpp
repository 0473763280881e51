/*
 * Asks libblkid for the filesystem type found in a device's superblocks, and returns an empty
 * string when any step fails.
 */
#include "core/system/FilesystemTypeProbe.h"

#include <blkid/blkid.h>

#include <memory>
#include <type_traits>

namespace Varnholde
{
    namespace
    {
        struct ProbeDeleter
        {
            void operator() (blkid_probe probe) const { blkid_free_probe (probe); }
        };
    }

    std::string FilesystemTypeProbe::Probe (const std::string& devicePath)
    {
        const std::unique_ptr<std::remove_pointer<blkid_probe>::type, ProbeDeleter> probe (blkid_new_probe_from_filename (devicePath.c_str()));

        const char* type = nullptr;
        // blkid_do_safeprobe fails both when no signature is found and when several signatures
        // conflict, so an ambiguous device also gives an empty string.
        if (!probe || blkid_probe_enable_superblocks (probe.get(), 1) != 0 || blkid_probe_set_superblocks_flags (probe.get(), BLKID_SUBLKS_TYPE) != 0
            || blkid_do_safeprobe (probe.get()) != 0 || blkid_probe_lookup_value (probe.get(), "TYPE", &type, nullptr) != 0 || !type)
        {
            return std::string();
        }
        // The value is copied into the returned string before the probe, which owns it, is freed.
        return type;
    }
}
