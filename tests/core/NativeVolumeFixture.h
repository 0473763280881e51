#ifndef VARNHOLDE_TESTS_CORE_NATIVEVOLUMEFIXTURE_H
#define VARNHOLDE_TESTS_CORE_NATIVEVOLUMEFIXTURE_H

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/CoreExceptions.h"
#include "core/CoreLinux.h"
#include "platform/MemoryStream.h"
#include "platform/Serializer.h"
#include "platform/SystemException.h"
#include "tests/core/object/TestVolume.h"
#include "tests/support/RecordingProgram.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/volume/VolumeOpening.h"
#include "volume/EncryptionModeXTS.h"
#include "volume/Pkcs5Kdf.h"

namespace Varnholde
{
    // This machine has no device mapper and its kernel no GOST cipher, so
    // the device-mapper side of the Linux core meets stand-ins here:
    //  - "dmsetup" and "modprobe" found first on PATH, recording their
    //    arguments (dmsetup also its standard input). dmsetup makes the node
    //    of a mapping it creates, as udev would, as a link to the target the
    //    test has put at GetTargetPath (name), and none when there is none;
    //    it removes the node with the mapping. A run that fails complains on
    //    standard error quoting the table it was given, as a chatty dmsetup might.
    //  - a kernel crypto list and a node directory of the test's own;
    //  - a core whose loop devices and filesystem mounts are only written
    //    down, in one journal with the runs of both programs, in the order
    //    they happened.
    class NativeVolumeStandIns
    {
    public:
        explicit NativeVolumeStandIns (const std::vector<int>& dmsetupStatuses = { 0 }, const std::vector<int>& modprobeStatuses = { 0 })
            : MapperDirectory (Prepare (Directory / "mapper")), TargetDirectory (Prepare (Directory / "targets")),
              JournalPath (Directory / "journal"), CryptoListPath (Directory / "crypto"),
              Modprobe ("modprobe", modprobeStatuses, { RecordingProgram::IgnoreInput, "echo \"modprobe $*\" >> '" + JournalPath + "'" }),
              Dmsetup ("dmsetup", dmsetupStatuses, { RecordingProgram::RecordInput, DmsetupBody() })
        {
            WriteFile (JournalPath, std::string());
            SetKernelCrypto ({ "aes", "xts(aes)", "kuznyechik", "sha256" });
        }

        // The crypto list of the kernel offers these algorithms.
        void SetKernelCrypto (const std::vector<std::string>& names) const
        {
            std::string list;
            for (const std::string& name : names)
                list += "name         : " + name + "\ndriver       : " + name + "-generic\nmodule       : kernel\n\n";
            WriteFile (CryptoListPath, list);
        }

        // Where dmsetup finds what the node of the mapping named so links to.
        std::string GetTargetPath (const std::string& mappingName) const { return TargetDirectory + "/" + mappingName; }

        // A target that reads as a device of size bytes that holds sector at offset.
        void MakeImageTarget (const std::string& mappingName, uint64 size, uint64 offset, const Bytes& sector) const
        {
            std::ofstream image (GetTargetPath (mappingName), std::ios::binary | std::ios::trunc);
            image.seekp (static_cast<std::streamoff> (offset));
            image.write (reinterpret_cast<const char*> (sector.data()), static_cast<std::streamsize> (sector.size()));
            image.close();
            std::filesystem::resize_file (GetTargetPath (mappingName), size);
        }

        void Write (const std::string& line) const
        {
            std::ofstream journal (JournalPath, std::ios::app);
            journal << line << "\n";
        }

        std::vector<std::string> GetJournal () const
        {
            std::vector<std::string> lines;
            std::ifstream journal (JournalPath);
            for (std::string line; std::getline (journal, line); )
                lines.push_back (line);
            return lines;
        }

        // The nodes left in the node directory.
        std::vector<std::string> GetNodes () const
        {
            std::vector<std::string> nodes;
            for (const auto& entry : std::filesystem::directory_iterator (MapperDirectory))
                nodes.push_back (entry.path().filename().string());
            return nodes;
        }

        // Whether text appears in any argument either program was given, or in the journal.
        bool IsInArgumentsOrJournal (const std::string& text) const
        {
            for (const RecordingProgram* program : { &Modprobe, &Dmsetup })
            {
                for (const RecordingProgram::ArgumentList& arguments : program->GetCalls())
                {
                    for (const std::string& argument : arguments)
                    {
                        if (argument.find (text) != std::string::npos)
                            return true;
                    }
                }
            }
            for (const std::string& line : GetJournal())
            {
                if (line.find (text) != std::string::npos)
                    return true;
            }
            return false;
        }

        static void WriteFile (const std::string& path, const std::string& content)
        {
            std::ofstream file (path, std::ios::binary | std::ios::trunc);
            file << content;
            if (!file.flush())
                throw std::runtime_error ("cannot write " + path);
        }

        static std::string ReadFile (const std::string& path)
        {
            std::ifstream file (path, std::ios::binary);
            return std::string (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>());
        }

        TemporaryDirectory Directory;
        const std::string MapperDirectory;
        const std::string TargetDirectory;
        const std::string JournalPath;
        const std::string CryptoListPath;
        RecordingProgram Modprobe;
        RecordingProgram Dmsetup;

    private:
        static std::string Prepare (const std::string& directory)
        {
            std::filesystem::create_directory (directory);
            return directory;
        }

        // $directory and $run are the recording script's own.
        std::string DmsetupBody () const
        {
            return "echo \"dmsetup $*\" >> '" + JournalPath + "'\n"
                "for name; do :; done\n"
                "if [ \"$status\" != 0 ]; then\n"
                "    printf 'device-mapper: reload ioctl on %s failed: Invalid argument (table: %s)\\n' \"$name\" \"$(cat \"$directory/input.$run\")\" >&2\n"
                "else\n"
                "    case \" $* \" in\n"
                "    *' create '*) [ ! -e '" + TargetDirectory + "'/\"$name\" ] || ln -s '" + TargetDirectory + "'/\"$name\" '" + MapperDirectory + "'/\"$name\" ;;\n"
                "    *' remove '*) rm -f '" + MapperDirectory + "'/\"$name\" ;;\n"
                "    esac\n"
                "fi";
        }
    };

    // A loop device the stand-ins attach; its holder's end is written down.
    class StandInLoopDevice : public AttachedLoopDevice
    {
    public:
        StandInLoopDevice (const NativeVolumeStandIns& standIns, const std::string& path)
            : AttachedLoopDevice (DevicePath (path), -1, 0), StandIns (standIns)
        {
        }

        ~StandInLoopDevice () override { StandIns.Write ("release " + std::string (GetPath())); }

    private:
        const NativeVolumeStandIns& StandIns;
    };

    // The Linux core over the stand-ins.
    class NativeVolumeCore : public CoreLinux
    {
    public:
        explicit NativeVolumeCore (const NativeVolumeStandIns& standIns)
            : StandIns (standIns), LoopDevicePath (standIns.Directory / "loop"), FailingAttach (false), FailingMount (false)
        {
        }

        using CoreLinux::DismountNativeVolume;
        using CoreLinux::MountVolumeNative;

        void DismountFilesystem (const DirectoryPath& mountPoint, bool force) const override
        {
            StandIns.Write ("umount " + std::string (mountPoint) + (force ? " force" : ""));
        }

        std::string GetNodePath (const std::string& mappingName) const { return GetDeviceMapperDirectory() + mappingName; }

        const NativeVolumeStandIns& StandIns;
        // What the attachment of a host file returns.
        const std::string LoopDevicePath;
        bool FailingAttach;
        bool FailingMount;

    protected:
        FilePath GetKernelCryptoListPath () const override { return FilePath (StandIns.CryptoListPath); }
        std::string GetDeviceMapperDirectory () const override { return StandIns.MapperDirectory + "/"; }

        std::unique_ptr<AttachedLoopDevice> AttachFileToLoopDevice (const FilePath& filePath, bool readOnly) const override
        {
            StandIns.Write ("attach " + std::string (filePath) + (readOnly ? " read-only" : ""));
            if (FailingAttach)
                throw LoopDeviceSetupFailed (SRC_POS, filePath);
            return std::unique_ptr<AttachedLoopDevice> (new StandInLoopDevice (StandIns, LoopDevicePath));
        }

        void MountFilesystem (const DevicePath& devicePath, const DirectoryPath& mountPoint, const std::string& filesystemType,
            bool readOnly, const std::string& systemMountOptions) const override
        {
            StandIns.Write ("mount " + std::string (devicePath) + " " + std::string (mountPoint) + " " + filesystemType + (readOnly ? " ro " : " rw ")
                + systemMountOptions);
            if (FailingMount)
                throw SystemException (SRC_POS, mountPoint);
        }
    };

    // The volume the tests mount.
    const char* const Password = "password";
    const uint64 HostSize = 2 << 20;
    // 2 MiB less the header areas at both ends, in 512-byte sectors.
    const uint64 DataSectors = 3584;
    const std::string DataStartSector = "256";

    // One volume mounted through the stand-ins in slot 3, with a filesystem.
    struct NativeMount
    {
        explicit NativeMount (const std::vector<int>& dmsetupStatuses = { 0 }, const std::vector<int>& modprobeStatuses = { 0 },
            const EncryptionAlgorithm& algorithm = GRASSHOPPER())
            : StandIns (dmsetupStatuses, modprobeStatuses), Core (StandIns), Random (0x6d6170),
              Stored (StandIns.Directory / "volume.img", HostSize, Password, Pkcs5HmacWhirlpool(), Random, TestVolume::SecondGeneration, algorithm),
              LastSector (Random.Bytes (512)), AuxMountPoint (StandIns.Directory / "aux"), MountPoint (StandIns.Directory / "mnt")
        {
            Stored.WriteData (Stored.GetDataSize() - 512, LastSector);
            std::filesystem::create_directory (AuxMountPoint);
            NativeVolumeStandIns::WriteFile (AuxMountPoint + "/control", std::string());

            Options.NoKernelCrypto = false;
            Options.SlotNumber = 3;
            Options.MountPoint.Reset (new DirectoryPath (MountPoint));
            Options.FilesystemType = L"ext4";
            Options.FilesystemOptions = L"noatime";
        }

        // The top node reads as the volume decrypts itself.
        void MapTopToVolume (const std::string& mappingName = "varnholde3") const
        {
            StandIns.MakeImageTarget (mappingName, Stored.GetDataSize(), Stored.GetDataSize() - 512, LastSector);
        }

        void Mount (SharedPtr<Volume> volume)
        {
            Core.MountVolumeNative (volume, Options, DirectoryPath (AuxMountPoint));
        }

        void Mount () { Mount (Stored.Open (Password)); }

        std::string Node (const std::string& mappingName) const { return Core.GetNodePath (mappingName); }

        // What the mount told the volume's server: virtual device, then loop device.
        std::vector<std::string> GetReportedDevices () const
        {
            const std::string control = NativeVolumeStandIns::ReadFile (AuxMountPoint + "/control");
            Serializer serializer (SharedPtr<Stream> (new MemoryStream (ConstBufferPtr (reinterpret_cast<const byte*> (control.data()), control.size()))));
            std::string virtualDevice, loopDevice;
            serializer.Deserialize ("VirtualDevice", virtualDevice);
            serializer.Deserialize ("LoopDevice", loopDevice);
            return { virtualDevice, loopDevice };
        }

        // The key of the single cipher as the table must give it.
        std::string KeyDigits () const { return ToHex (Stored.DataKey); }

        NativeVolumeStandIns StandIns;
        NativeVolumeCore Core;
        SeededRandom Random;
        TestVolume Stored;
        const Bytes LastSector;
        const std::string AuxMountPoint;
        const std::string MountPoint;
        MountOptions Options;
    };

    // The table line of a mapping of the whole data area with the cipher of that key.
    inline std::string CryptTable (const std::string& keyDigits, const std::string& device, const std::string& startSector)
    {
        return "0 " + std::to_string (DataSectors) + " crypt kuznyechik-xts-plain64 " + keyDigits + " " + DataStartSector + " " + device + " "
            + startSector;
    }

    // GOST R 34.12-2015 twice over. The system has no cascade of ciphers,
    // but the mapping is built for one: a mapping per cipher, stacked.
    class DoubleGrasshopper : public EncryptionAlgorithm
    {
    public:
        DoubleGrasshopper ()
        {
            Ciphers.push_back (SharedPtr<Cipher> (new CipherGRASSHOPPER()));
            Ciphers.push_back (SharedPtr<Cipher> (new CipherGRASSHOPPER()));
            SupportedModes.push_back (SharedPtr<EncryptionMode> (new EncryptionModeXTS()));
        }

        SharedPtr<EncryptionAlgorithm> CreateNew () const override { return SharedPtr<EncryptionAlgorithm> (new DoubleGrasshopper()); }
    };

    // An opened volume whose data area the test then has decrypted by another algorithm.
    class ReKeyedVolume : public Volume
    {
    public:
        // key: the algorithm's key, then the XTS key.
        void UseAlgorithm (SharedPtr<EncryptionAlgorithm> algorithm, const Bytes& key)
        {
            const size_t algorithmKeySize = algorithm->GetKeySize();
            algorithm->SetKey (ConstBufferPtr (key.data(), algorithmKeySize));
            SharedPtr<EncryptionMode> mode (new EncryptionModeXTS());
            algorithm->SetMode (mode);
            mode->SetKey (ConstBufferPtr (key.data() + algorithmKeySize, key.size() - algorithmKeySize));
            Algorithm = algorithm;
        }
    };
}

#endif
