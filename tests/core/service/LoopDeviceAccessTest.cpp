// No loop device is ever a user's: the service gives no node to a user who
// asks, a device that another process holds open is passed over for the
// next volume, and a node that someone changed is root's alone again
// (owner, group, mode, access list) before a volume is bound to it.

#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/mount/AttachedLoopDevice.h"
#include "tests/core/service/ElevatedServiceFixture.h"
#include "tests/support/LoopNodeAccess.h"

namespace Varnholde
{
    namespace
    {
        // A process of the user's that holds the device the kernel names
        // free now, opened while root could (as a node lent for a moment
        // once let a user do), and reads it when asked.
        class DeviceHolder
        {
        public:
            DeviceHolder (uid_t user, gid_t group, bool exclusive) : Process (-1), Commands (-1), Answers (-1), Device (0)
            {
                const int control = open ("/dev/loop-control", O_RDWR | O_CLOEXEC);
                const int number = control == -1 ? -1 : ioctl (control, LOOP_CTL_GET_FREE);
                if (control != -1)
                    close (control);
                if (number < 0)
                    return;
                Path = "/dev/loop" + std::to_string (number);

                int commands[2];
                int answers[2];
                if (pipe2 (commands, O_CLOEXEC) != 0 || pipe2 (answers, O_CLOEXEC) != 0)
                    return;

                Process = fork();
                if (Process == 0)
                {
                    close (commands[1]);
                    close (answers[0]);
                    const int device = open (Path.c_str(), O_RDONLY | (exclusive ? O_EXCL : 0));
                    const gid_t groups[] = { group };
                    if (device == -1 || setgroups (1, groups) != 0 || setresgid (group, group, group) != 0 || setresuid (user, user, user) != 0)
                        _exit (1);

                    struct stat status;
                    if (fstat (device, &status) != 0 || write (answers[1], &status.st_rdev, sizeof (status.st_rdev)) != sizeof (status.st_rdev))
                        _exit (1);
                    char command;
                    while (read (commands[0], &command, 1) == 1)
                    {
                        char bytes[4096];
                        const ssize_t count = pread (device, bytes, sizeof (bytes), 0);
                        if (write (answers[1], &count, sizeof (count)) != sizeof (count))
                            _exit (1);
                    }
                    _exit (0);
                }

                close (commands[0]);
                close (answers[1]);
                Commands = commands[1];
                Answers = answers[0];
                if (Process == -1 || read (Answers, &Device, sizeof (Device)) != sizeof (Device))
                    Device = 0;
            }

            DeviceHolder (const DeviceHolder&) = delete;
            DeviceHolder& operator= (const DeviceHolder&) = delete;

            ~DeviceHolder ()
            {
                if (Commands != -1)
                    close (Commands);
                if (Answers != -1)
                    close (Answers);
                if (Process > 0)
                    waitpid (Process, nullptr, 0);
            }

            // 0 while it holds nothing.
            dev_t GetDevice () const { return Device; }
            const std::string& GetPath () const { return Path; }

            // What a read of the first bytes of the held device gives; -1 for a failed read.
            ssize_t Read () const
            {
                ssize_t count = -1;
                const char command = 'r';
                if (write (Commands, &command, 1) != 1 || read (Answers, &count, sizeof (count)) != sizeof (count))
                    return -1;
                return count;
            }

        private:
            pid_t Process;
            int Commands;
            int Answers;
            dev_t Device;
            std::string Path;
        };

        // An access list in the form the kernel keeps it: version 2, then
        // (tag, permissions, id) entries in the order of their tags and ids.
        struct AccessEntry
        {
            uint16_t Tag;
            uint16_t Permissions;
            uint32_t Id;
        };

        bool SetAccessList (const std::string& node, const std::vector<AccessEntry>& entries)
        {
            std::vector<uint8_t> bytes { 2, 0, 0, 0 };
            for (const AccessEntry& entry : entries)
            {
                for (const uint32_t value : { static_cast<uint32_t> (entry.Tag | entry.Permissions << 16), entry.Id })
                {
                    for (int shift = 0; shift < 32; shift += 8)
                        bytes.push_back (static_cast<uint8_t> (value >> shift));
                }
            }
            return setxattr (node.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0;
        }

        dev_t DeviceNumberOf (const std::string& node)
        {
            struct stat status {};
            return stat (node.c_str(), &status) == 0 ? status.st_rdev : 0;
        }

        bool IsBound (const std::string& node)
        {
            const int device = open (node.c_str(), O_RDONLY | O_CLOEXEC);
            if (device == -1)
                return false;
            loop_info64 status {};
            const bool bound = ioctl (device, LOOP_GET_STATUS64, &status) == 0;
            close (device);
            return bound;
        }

        // A holder of a device that nothing is bound to: the kernel's free
        // device may be bound by another test's mount before the holder
        // opens it; then the holder lets it go and takes the next.
        std::unique_ptr<DeviceHolder> HoldUnboundDevice (uid_t user, gid_t group, bool exclusive)
        {
            for (int attempt = 0; attempt < 20; ++attempt)
            {
                std::unique_ptr<DeviceHolder> holder (new DeviceHolder (user, group, exclusive));
                if (holder->GetDevice() != 0 && !IsBound (holder->GetPath()))
                    return holder;
            }
            return nullptr;
        }

        class LoopDeviceAccessTest : public ElevatedServiceFixture
        {
        protected:
            LoopDeviceAccessTest ()
            {
                Volume = CreateUserVolume ("volume.img");
                Allow (true);
            }

            std::string Volume;
        };
    }

    // The user's volume, mounted while another process of the user's holds
    // the device the kernel names free (plainly, or exclusively so that
    // nothing else could bind it): the volume lands on another device, the
    // holder reads nothing of it, and the user's ask for the volume's device
    // is refused, as it is for every node.
    TEST_F (LoopDeviceAccessTest, ADeviceHeldByAnotherProcessIsPassedOverAndNoNodeIsGivenToTheUser)
    {
        for (const bool exclusive : { false, true })
        {
            SCOPED_TRACE (exclusive ? "held exclusively" : "held");
            const std::unique_ptr<DeviceHolder> held = HoldUnboundDevice (User.Id, User.GroupId, exclusive);
            ASSERT_TRUE (held) << "no free device could be held";
            const DeviceHolder& holder = *held;

            const std::vector<std::string> lines = RunAsUser ({ "run", "keep", Volume }, Password + "\n");
            ASSERT_EQ (2u, lines.size()) << ::testing::PrintToString (lines);
            ASSERT_EQ ("mounted ", lines[0].substr (0, 8)) << lines[0];
            EXPECT_EQ ("owner error Varnholde::RequestNotPermitted", lines[1]);
            const std::string device = lines[0].substr (8);

            EXPECT_NE (holder.GetDevice(), DeviceNumberOf (device)) << device;
            // Unless a mount of another test's took it meanwhile.
            if (!IsBound (holder.GetPath()))
            {
                EXPECT_EQ (0, holder.Read()) << holder.GetPath();
            }
            EXPECT_EQ (std::set<std::string>(), LoopNodeAccess::FindOpenTo (User.Id, User.GroupId));

            const SharedPtr<VolumeInfo> mounted = Listed (Volume);
            ASSERT_TRUE (mounted);
            LinuxCore.DismountVolume (mounted, false, false);
            ExpectNothingLeft();
        }
    }

    // A node of the test's own for a loop device (the device's own node is
    // not touched), in each state someone could have left it in.
    TEST_F (LoopDeviceAccessTest, ANodeLeftToAUserIsRootsAloneBeforeADeviceIsBound)
    {
        const struct group* const diskGroup = getgrnam ("disk");
        ASSERT_TRUE (diskGroup);
        const gid_t disk = diskGroup->gr_gid;
        // Owner, a named user, the owning group, a named group, the mask, others.
        const uint16_t owner = 0x01, namedUser = 0x02, owningGroup = 0x04, namedGroup = 0x08, mask = 0x10, others = 0x20;
        const uint32_t none = 0xFFFFFFFF;
        const std::vector<AccessEntry> userEntry { { owner, 6, none }, { namedUser, 6, User.Id }, { owningGroup, 0, none }, { mask, 6, none },
            { others, 0, none } };
        const std::vector<AccessEntry> groupEntry { { owner, 6, none }, { owningGroup, 6, none }, { namedGroup, 6, User.GroupId }, { mask, 6, none },
            { others, 0, none } };
        const struct
        {
            const char* Name;
            uid_t Owner;
            gid_t Group;
            mode_t Mode;
            std::vector<AccessEntry> AccessList;
            gid_t ExpectedGroup;
            mode_t ExpectedMode;
        } nodes[] = {
            { "the kernel's, untouched", 0, 0, 0600, {}, 0, 0600 },
            { "udev's, untouched", 0, disk, 0660, {}, disk, 0660 },
            { "the user's", User.Id, 0, 0600, {}, 0, 0600 },
            { "the user's, open to all", User.Id, 0, 0666, {}, 0, 0600 },
            { "the user's, in the disk group", User.Id, disk, 0660, {}, disk, 0660 },
            { "root's, in the user's group", 0, User.Id, 0660, {}, 0, 0600 },
            { "root's, with an entry for the user", 0, 0, 0600, userEntry, 0, 0600 },
            { "udev's, with an entry for the user's group", 0, disk, 0660, groupEntry, disk, 0660 },
        };

        const std::string node = Volumes / "loop-node";
        for (const auto& state : nodes)
        {
            SCOPED_TRACE (state.Name);
            ASSERT_EQ (0, mknod (node.c_str(), S_IFBLK | 0600, makedev (7, 0)));
            ASSERT_EQ (0, chown (node.c_str(), state.Owner, state.Group));
            ASSERT_EQ (0, chmod (node.c_str(), state.Mode));
            if (!state.AccessList.empty())
            {
                ASSERT_TRUE (SetAccessList (node, state.AccessList));
            }

            const int descriptor = open (node.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_NE (-1, descriptor);
            EXPECT_TRUE (AttachedLoopDevice::ResetNodeAccess (descriptor));
            close (descriptor);

            struct stat after {};
            ASSERT_EQ (0, stat (node.c_str(), &after));
            EXPECT_EQ (0u, after.st_uid);
            EXPECT_EQ (state.ExpectedGroup, after.st_gid);
            EXPECT_EQ (state.ExpectedMode, after.st_mode & 07777);
            EXPECT_GT (0, getxattr (node.c_str(), "system.posix_acl_access", nullptr, 0)) << "an access list entry is left";
            unlink (node.c_str());
        }
    }
}
