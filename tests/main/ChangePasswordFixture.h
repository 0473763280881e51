#ifndef VARNHOLDE_TESTS_MAIN_CHANGEPASSWORDFIXTURE_H
#define VARNHOLDE_TESTS_MAIN_CHANGEPASSWORDFIXTURE_H

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/main/MountCommandFixture.h"
#include "volume/Keyfile.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    // The commands that make new key material (password change, keyfile,
    // header backup and restore) run by the built program on volumes of
    // the test's own, with a random source file so that no run waits for
    // typed entropy.
    class CredentialCommandTest : public MountCommandTest
    {
    protected:
        // Headers of the current format: the primary pair at the start and
        // the embedded backup pair 131072 bytes before the end.
        static constexpr size_t HeaderSize = 65536;

        CredentialCommandTest ()
            : RandomSource (Volumes / "random-source")
        {
            std::ifstream entropy ("/dev/urandom", std::ios::binary);
            std::string bytes (320, '\0');
            entropy.read (&bytes[0], static_cast<std::streamsize> (bytes.size()));
            WriteBytes (RandomSource, bytes);
        }

        std::string RandomSourceOption () const { return "--random-source=" + RandomSource; }

        static std::string ReadBytes (const std::string& path)
        {
            std::ifstream file (path, std::ios::binary);
            return std::string (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>());
        }

        // A moment for RunSignalledWhen: the primary header's salt (its
        // first 64 bytes) is no longer what it is now, so the header has
        // just been rewritten.
        static std::function<bool ()> PrimaryHeaderRewritten (const std::string& volume)
        {
            const std::string salt = ReadBytes (volume).substr (0, 64);
            return [volume, salt]
            {
                std::ifstream file (volume, std::ios::binary);
                std::string current (salt.size(), '\0');
                file.read (&current[0], static_cast<std::streamsize> (current.size()));
                return file && current != salt;
            };
        }

        static void WriteBytes (const std::string& path, const std::string& bytes)
        {
            std::ofstream file (path, std::ios::binary | std::ios::trunc);
            file.write (bytes.data(), static_cast<std::streamsize> (bytes.size()));
        }

        // The offsets at which two images differ, as half-open ranges.
        static std::vector<std::pair<size_t, size_t>> ChangedRanges (const std::string& before, const std::string& after)
        {
            std::vector<std::pair<size_t, size_t>> ranges;
            const size_t size = std::max (before.size(), after.size());
            for (size_t offset = 0; offset < size; ++offset)
            {
                const bool differs = offset >= before.size() || offset >= after.size() || before[offset] != after[offset];
                if (!differs)
                    continue;
                if (!ranges.empty() && ranges.back().second == offset)
                    ranges.back().second = offset + 1;
                else
                    ranges.push_back (std::make_pair (offset, offset + 1));
            }
            return ranges;
        }

        // Whether every change lies inside one of the areas allowed.
        static bool ChangesOnlyWithin (const std::string& before, const std::string& after, const std::vector<std::pair<size_t, size_t>>& allowed)
        {
            for (const std::pair<size_t, size_t>& changed : ChangedRanges (before, after))
            {
                bool inside = false;
                for (const std::pair<size_t, size_t>& area : allowed)
                    inside = inside || (changed.first >= area.first && changed.second <= area.second);
                if (!inside)
                    return false;
            }
            return true;
        }

        // The normal volume's primary and backup header areas.
        static std::vector<std::pair<size_t, size_t>> NormalHeaderAreas (size_t hostSize)
        {
            return { { 0, HeaderSize }, { hostSize - 2 * HeaderSize, hostSize - HeaderSize } };
        }

        // Whether the volume layer opens the volume with these credentials.
        bool Opens (const std::string& volumePath, const std::string& password, const std::vector<std::string>& keyfilePaths = {},
            bool useBackupHeaders = false) const
        {
            SharedPtr<KeyfileList> keyfiles (new KeyfileList);
            for (const std::string& path : keyfilePaths)
                keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (StringConverter::ToWide (path)))));

            try
            {
                LinuxCore.OpenVolume (SharedPtr<VolumePath> (new VolumePath (StringConverter::ToWide (volumePath))), false,
                    PasswordOf (password), keyfiles, VolumeProtection::None, SharedPtr<VolumePassword>(), SharedPtr<KeyfileList>(),
                    false, VolumeType::Unknown, useBackupHeaders);
                return true;
            }
            catch (const PasswordException&)
            {
                return false;
            }
        }

        const std::string RandomSource;
        // A password of changes: the new one, or the one a backup holds.
        const std::string NewPassword = "changed password 42";
    };
}

#endif
