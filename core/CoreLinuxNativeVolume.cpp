#include "core/CoreLinux.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "core/CoreExceptions.h"
#include "core/fuse/FuseService.h"
#include "core/system/UndoStack.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/File.h"
#include "platform/PlatformExceptions.h"
#include "platform/Process.h"
#include "platform/StringConverter.h"
#include "platform/SystemInfo.h"
#include "platform/TextReader.h"
#include "platform/Thread.h"

namespace Varnholde
{
    namespace
    {
        const char* const MappingNamePrefix = "varnholde";

        // udev makes a node a moment after its mapping, and a mapping stays
        // busy a moment after its filesystem or the mapping above it has gone.
        const int MappingAttempts = 22;
        const int NodeRemovalChecks = 20;
        const int MappingPause = 100; // ms

        // The name under which the kernel's crypto API offers what the cipher
        // computes here; empty when it offers nothing that would decrypt the
        // same. The kernel's xts template takes 16-byte blocks only, while
        // GOST 28147-89 here has 8-byte blocks, runs the 64-bit variant of XTS
        // and derives its substitution table from the key: no kernel cipher
        // matches it. GOST R 34.12-2015 is "kuznyechik" to the kernel.
        std::string GetKernelCipherName (const Cipher& cipher)
        {
            if (dynamic_cast<const CipherGRASSHOPPER*> (&cipher))
                return "kuznyechik";
            return std::string();
        }

        // The algorithm names of the kernel's crypto list ("name : aes");
        // none when the list cannot be read.
        std::set<std::string> ReadKernelCryptoNames (const FilePath& listPath)
        {
            std::set<std::string> names;
            try
            {
                TextReader list (listPath);
                std::string line;
                while (list.ReadLine (line))
                {
                    std::vector<std::string> fields = StringConverter::Split (line, " \t:");
                    if (fields.size() == 2 && fields[0] == "name")
                        names.insert (fields[1]);
                }
            }
            catch (const Exception&)
            {
            }
            return names;
        }

        bool IsPlainTableField (const std::string& text)
        {
            for (char c : text)
            {
                if (std::isspace (static_cast<unsigned char> (c)) || std::iscntrl (static_cast<unsigned char> (c)))
                    return false;
            }
            return !text.empty();
        }

        // What dmsetup wrote to its standard error, with every long run of
        // hexadecimal digits left out: a complaint that quotes the table it
        // was given would otherwise carry the key into the error.
        std::string WithoutHexRuns (const std::string& text)
        {
            const size_t longestKept = 15;
            std::string result;
            for (size_t start = 0; start < text.size(); )
            {
                size_t end = start;
                while (end < text.size() && std::isxdigit (static_cast<unsigned char> (text[end])))
                    ++end;

                if (end == start)
                {
                    result += text[start++];
                    continue;
                }

                result += end - start > longestKept ? std::string ("...") : text.substr (start, end - start);
                start = end;
            }
            return result;
        }

        // Runs "dmsetup create" with the table as standard input, so that the
        // key reaches no argument list and no error text.
        void CreateMapping (const std::string& name, const SecureBuffer& table, bool readOnly)
        {
            std::list<std::string> arguments;
            if (readOnly)
                arguments.push_back ("--readonly");
            arguments.push_back ("create");
            arguments.push_back (name);

            try
            {
                Process::Execute ("dmsetup", arguments, -1, nullptr, &table);
            }
            catch (const ExecutedProcessFailed& failure)
            {
                throw ExecutedProcessFailed (failure.what(), failure.GetCommand(), failure.GetExitCode(), WithoutHexRuns (failure.GetErrorOutput()));
            }
        }

        void WaitForNode (const std::string& node)
        {
            for (int check = 1; ; ++check)
            {
                try
                {
                    FilesystemPath (node).GetType();
                    return;
                }
                catch (...)
                {
                    if (check == MappingAttempts)
                        throw;
                }
                Thread::Sleep (MappingPause);
            }
        }

        // Removes the mapping of the node, found by its name alone, so that a
        // mapping whose node never appeared goes too.
        void RemoveMapping (const std::string& node)
        {
            const std::string name = node.substr (node.rfind ('/') + 1);
            for (int attempt = 1; ; ++attempt)
            {
                try
                {
                    Process::Execute ("dmsetup", { "remove", name });
                    break;
                }
                catch (...)
                {
                    if (attempt == MappingAttempts)
                        throw;
                }
                Thread::Sleep (MappingPause);
            }

            for (int check = 0; check < NodeRemovalChecks && FilesystemPath (node).IsBlockDevice(); ++check)
                Thread::Sleep (MappingPause);
        }

        // The table line of one crypt target. It is laid out with a
        // placeholder where the key goes, and the key's digits are written
        // over it only in the secure buffer, which is the line's one copy.
        void FormatCryptTable (SecureBuffer& table, const std::string& beforeKey, const ConstBufferPtr& key, const ConstBufferPtr& secondaryKey,
            const std::string& afterKey)
        {
            const std::string layout = beforeKey + std::string (2 * (key.Size() + secondaryKey.Size()), '0') + afterKey;
            table.Allocate (layout.size());
            table.CopyFrom (ConstBufferPtr (reinterpret_cast<const byte*> (layout.data()), layout.size()));

            byte* digits = table.GetData() + beforeKey.size();
            SecureBuffer byteDigits (3);
            for (const ConstBufferPtr* part : { &key, &secondaryKey })
            {
                for (size_t i = 0; i < part->Size(); ++i)
                {
                    std::snprintf (reinterpret_cast<char*> (byteDigits.GetData()), byteDigits.Size(), "%02x", part->GetData()[i]);
                    std::memcpy (digits, byteDigits.GetData(), 2);
                    digits += 2;
                }
            }
        }

        // Whether the kernel's node of the top mapping gives the last sector
        // of the volume as the volume itself decrypts it.
        bool MappingMatchesVolume (const std::string& topNode, Volume& volume)
        {
            const uint32 sectorSize = volume.GetSectorSize();
            const uint64 offset = volume.GetSize() - sectorSize;

            SecureBuffer mapped (sectorSize);
            File mappedDevice;
            mappedDevice.Open (FilePath (topNode), File::FileOpenMode::ExistingReadOnly);
            if (mappedDevice.ReadAt (mapped, offset) != sectorSize)
                return false;

            SecureBuffer decrypted (sectorSize);
            volume.ReadSectors (decrypted, offset);
            return std::memcmp (mapped.GetData(), decrypted.GetData(), sectorSize) == 0;
        }

        // The kernel's names of the ciphers, in their order, with the modules
        // that offer them loaded; none when the kernel lacks one of them.
        std::vector<std::string> LoadKernelCiphers (const CipherList& ciphers, const FilePath& cryptoListPath)
        {
            std::vector<std::string> kernelCipherNames;
            for (const SharedPtr<Cipher>& cipher : ciphers)
            {
                kernelCipherNames.push_back (GetKernelCipherName (*cipher));
                if (kernelCipherNames.back().empty())
                    return std::vector<std::string>();

                // The crypto list shows only the ciphers already loaded.
                try
                {
                    Process::Execute ("modprobe", { "crypto-" + kernelCipherNames.back() });
                }
                catch (...)
                {
                }
            }

            const std::set<std::string> kernelCryptoNames = ReadKernelCryptoNames (cryptoListPath);
            for (const std::string& name : kernelCipherNames)
            {
                if (kernelCryptoNames.count (name) == 0)
                    return std::vector<std::string>();
            }
            return kernelCipherNames;
        }

        // The device mapper's module, under whichever name this kernel gives it.
        void LoadDeviceMapper ()
        {
            for (const char* module : { "dm_mod", "dm-mod", "dm" })
            {
                try
                {
                    Process::Execute ("modprobe", { module });
                    return;
                }
                catch (...)
                {
                }
            }
        }

        // One device-mapper "crypt" target of the stack that decrypts a volume.
        struct CryptMapping
        {
            std::string Name;
            std::string Node;
            SecureBuffer Table;
        };

        // The stack's targets, one per cipher, bottom first. The bottom one
        // reads the host and decrypts first: it takes the last cipher and the
        // last of the mode's keys. Each one above reads the one below; the
        // top one has the slot's name.
        std::list<CryptMapping> BuildCryptMappings (const Volume& volume, const std::vector<std::string>& kernelCipherNames, const std::string& hostDevice,
            const std::string& topName, const std::string& mapperDirectory)
        {
            const CipherList& ciphers = volume.GetEncryptionAlgorithm()->GetCiphers();
            const SharedPtr<EncryptionMode> mode = volume.GetEncryptionMode();
            const SecureBuffer& secondaryKeys = mode->GetKey();
            size_t keyOffset = secondaryKeys.Size();

            const std::string cipherMode = SystemInfo::IsVersionAtLeast (2, 6, 33) ? "-xts-plain64" : "-xts-plain";
            const uint64 startSector = volume.GetLayout()->GetDataOffset (volume.GetHostSize()) / 512;
            const std::string sizeField = "0 " + std::to_string (volume.GetSize() / 512) + " crypt ";
            const std::string ivOffsetField = " " + std::to_string (mode->GetSectorOffset() + startSector) + " ";

            std::list<CryptMapping> mappings;
            std::string lowerDevice = hostDevice;
            std::string lowerStartSector = std::to_string (startSector);
            for (size_t layer = 0; layer < ciphers.size(); ++layer)
            {
                const size_t cipherIndex = ciphers.size() - 1 - layer;
                const Cipher& cipher = *ciphers[cipherIndex];
                keyOffset -= cipher.GetKeySize();

                mappings.emplace_back();
                CryptMapping& mapping = mappings.back();
                mapping.Name = layer == ciphers.size() - 1 ? topName : topName + "_" + std::to_string (ciphers.size() - 2 - layer);
                mapping.Node = mapperDirectory + mapping.Name;
                FormatCryptTable (mapping.Table, sizeField + kernelCipherNames[cipherIndex] + cipherMode + " ", cipher.GetKey(),
                    ConstBufferPtr (secondaryKeys).GetRange (keyOffset, cipher.GetKeySize()), ivOffsetField + lowerDevice + " " + lowerStartSector);

                lowerDevice = mapping.Node;
                lowerStartSector = "0";
            }
            return mappings;
        }

        // Creates the mappings, bottom first, each taken down again by the
        // undo stack; returns the top one's node.
        std::string CreateMappings (const std::list<CryptMapping>& mappings, bool readOnly, UndoStack& undo)
        {
            for (const CryptMapping& mapping : mappings)
            {
                CreateMapping (mapping.Name, mapping.Table, readOnly);
                // A mapping whose node never appears goes too.
                undo.Push ([node = mapping.Node] () { RemoveMapping (node); });
                WaitForNode (mapping.Node);
            }
            return mappings.back().Node;
        }
    }

    void CoreLinux::DismountNativeVolume (SharedPtr<VolumeInfo> mountedVolume) const
    {
        // A name without a narrow form is no mapping of this system.
        const std::string virtualDevice = StringConverter::ToSingle (mountedVolume->VirtualDevice, true);
        const std::string mappingPrefix = GetDeviceMapperDirectory() + MappingNamePrefix;
        if (virtualDevice.compare (0, mappingPrefix.size(), mappingPrefix) != 0)
            throw NotApplicable (SRC_POS);

        // The top mapping first, then those below it: "_0", "_1", ...
        std::string node = virtualDevice;
        for (int lower = 0; FilesystemPath (node).IsBlockDevice(); ++lower)
        {
            RemoveMapping (node);
            node = virtualDevice + "_" + std::to_string (lower);
        }
    }

    void CoreLinux::MountVolumeNative (SharedPtr<Volume> volume, MountOptions& options, const DirectoryPath& auxMountPoint) const
    {
        if (options.NoKernelCrypto || options.Protection == VolumeProtection::HiddenVolumeReadOnly || !SystemInfo::IsVersionAtLeast (2, 6, 24))
            throw NotApplicable (SRC_POS);

        // A kernel without one of the ciphers would refuse the tables; the
        // image through a loop device serves the volume all the same.
        const std::vector<std::string> kernelCipherNames = LoadKernelCiphers (volume->GetEncryptionAlgorithm()->GetCiphers(), GetKernelCryptoListPath());
        if (kernelCipherNames.empty())
            throw NotApplicable (SRC_POS);
        LoadDeviceMapper();

        const bool readOnly = options.Protection == VolumeProtection::ReadOnly;
        const FilePath hostPath = volume->GetFile()->GetPath();
        const bool hostIsDevice = hostPath.IsDevice();
        DevicePath hostDevice = hostPath;

        // A device named with a blank or a line end would add fields, or
        // whole targets, to the table; the loop device takes any name.
        if (hostIsDevice && !IsPlainTableField (StringConverter::ToSingle (hostPath)))
            throw NotApplicable (SRC_POS);

        // Held until the mappings hold it: whatever fails before, the kernel
        // frees it once the undone mappings and this holder have let go.
        std::unique_ptr<AttachedLoopDevice> hostLoopDevice;
        if (!hostIsDevice)
        {
            hostLoopDevice = AttachFileToLoopDevice (hostPath, readOnly);
            hostDevice = hostLoopDevice->GetPath();
        }

        UndoStack undo;

        const std::string topNode = CreateMappings (BuildCryptMappings (*volume, kernelCipherNames, StringConverter::ToSingle (hostDevice),
            MappingNamePrefix + std::to_string (options.SlotNumber), GetDeviceMapperDirectory()), readOnly, undo);

        if (!MappingMatchesVolume (topNode, *volume))
            throw KernelCryptoServiceTestFailed (SRC_POS);

        if (!options.NoFilesystem && options.MountPoint && !std::wstring (*options.MountPoint).empty())
        {
            MountFilesystem (DevicePath (topNode), *options.MountPoint, StringConverter::ToSingle (options.FilesystemType), readOnly,
                StringConverter::ToSingle (options.FilesystemOptions));
            undo.Push ([this, &options] () { DismountFilesystem (*options.MountPoint, true); });
        }

        FuseService::SendAuxDeviceInfo (auxMountPoint, DevicePath (topNode), hostDevice);
        undo.Dismiss();
    }
}
