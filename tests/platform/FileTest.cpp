/*
 * Tests File over regular files, pipes, FIFOs and device nodes, using POSIX calls directly both to
 * prepare each case and to check what File did. The helpers read and write whole files, wrap
 * strings as buffers, and read or set access and modification times to the nanosecond. The tests
 * cover open modes and the permissions of created files, share-mode locking, failed opens,
 * positioned and sequential transfers, and saved timestamps being put back on close onto the
 * opened file itself. They also cover the restriction to regular files and block devices,
 * close-on-exec descriptors, transfers interrupted by signals, and the differing ownership of
 * opened and adopted descriptors.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/File.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/OpenDescriptors.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        typedef File::FileOpenMode Mode;

        // Reads the file through its own stream, independent of any File under test; a missing
        // file gives an empty string.
        std::string ReadWhole (const std::string& path)
        {
            std::ifstream stream (path, std::ios::binary);
            return std::string (std::istreambuf_iterator<char> (stream), std::istreambuf_iterator<char>());
        }

        void WriteWhole (const std::string& path, const std::string& content)
        {
            std::ofstream (path, std::ios::binary) << content;
        }

        // The buffer points into the string's own storage, so the string must outlive every use of
        // it; a temporary passed straight to a call lasts until that call returns.
        ConstBufferPtr Bytes (const std::string& text)
        {
            return ConstBufferPtr (reinterpret_cast<const byte*> (text.data()), text.size());
        }

        // Size is taken as given and must not exceed the buffer; it is used to view exactly the
        // bytes a read reported.
        std::string Text (const Buffer& buffer, size_t size)
        {
            return std::string (reinterpret_cast<const char*> (buffer.GetData()), size);
        }

        // Compared field by field down to tv_nsec, so a restore that kept only whole seconds shows
        // as a difference.
        struct Times
        {
            struct timespec Access;
            struct timespec Modification;

            bool operator== (const Times& other) const
            {
                return Access.tv_sec == other.Access.tv_sec && Access.tv_nsec == other.Access.tv_nsec
                    && Modification.tv_sec == other.Modification.tv_sec && Modification.tv_nsec == other.Modification.tv_nsec;
            }
        };

        // Lets gtest print both pairs of times when an EXPECT_EQ on Times fails.
        std::ostream& operator<< (std::ostream& stream, const Times& times)
        {
            return stream << times.Access.tv_sec << "." << times.Access.tv_nsec << "/" << times.Modification.tv_sec << "." << times.Modification.tv_nsec;
        }

        Times TimesOf (const std::string& path)
        {
            struct stat status;
            // lstat reports on a symbolic link itself rather than following it.
            EXPECT_EQ (0, lstat (path.c_str(), &status)) << path;
            return Times { status.st_atim, status.st_mtim };
        }

        // Times well in the past, with a fraction of a second.
        Times SetOldTimes (const std::string& path, time_t seconds)
        {
            // Access time gets seconds plus 123456789 ns and modification a minute later plus
            // 987654321 ns; the non-zero fractions reveal any loss of nanoseconds. utimensat with
            // flags 0 follows links.
            struct timespec times[2] = { { seconds, 123456789 }, { seconds + 60, 987654321 } };
            EXPECT_EQ (0, utimensat (AT_FDCWD, path.c_str(), times, 0));
            return Times { times[0], times[1] };
        }
    }

    TEST (FileTest, ModesCreateTruncateOrKeepAndGrantAccess)
    {
        TemporaryDirectory directory;
        // Empties says the mode truncates on open; CanRead and CanWrite say which transfers the
        // descriptor allows.
        const struct
        {
            Mode::Enum OpenMode;
            bool Empties;
            bool CanRead;
            bool CanWrite;
        } cases[] = {
            { Mode::CreateTruncateReadWrite, true, true, true },
            { Mode::CreateTruncateWriteOnly, true, false, true },
            { Mode::ExistingReadOnly, false, true, false },
            { Mode::ExistingWriteOnly, false, false, true },
            { Mode::ExistingReadWrite, false, true, true },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.OpenMode);
            std::string path = directory / "file";
            // Every case starts from the same 11 bytes, "old content".
            WriteWhole (path, "old content");

            File file;
            file.Open (path, c.OpenMode);
            EXPECT_EQ (std::wstring (FilePath (path)), std::wstring (file.GetPath()));
            // Truncating modes leave 0 bytes; the others keep all 11.
            EXPECT_EQ (c.Empties ? 0u : 11u, file.Length());

            Buffer buffer (3);
            if (c.CanRead)
            {
                // A 3-byte buffer gets 3 bytes of the kept content, or 0 at the end of an emptied
                // file.
                EXPECT_EQ (c.Empties ? 0u : 3u, file.Read (buffer));
            }
            else
            {
                EXPECT_THROW_AT (file.Read (buffer), SystemException, "Varnholde::File::Read");
            }

            if (c.CanWrite)
                file.WriteAt (Bytes ("new"), 0);
            else
                EXPECT_THROW_AT (file.Write (Bytes ("new")), SystemException, "Varnholde::File::Write");
            file.Close();

            std::string expected = c.Empties ? "" : "old content";
            if (c.CanWrite)
                expected = c.Empties ? "new" : "new content";
            // After Close the content is read back through a separate stream, so it reflects what
            // reached the file.
            EXPECT_EQ (expected, ReadWhole (path));
        }
    }

    TEST (FileTest, CreatedFilesAreOwnerOnly)
    {
        TemporaryDirectory directory;
        // Clearing the umask exposes the permissions File requests itself, which must be owner
        // read and write only; the previous mask is put back afterwards.
        mode_t previousMask = umask (0);
        for (Mode::Enum mode : { Mode::CreateTruncateReadWrite, Mode::CreateTruncateWriteOnly })
        {
            // The numeric mode goes into the name, so each mode creates a file of its own.
            std::string path = directory / ("created-" + std::to_string (mode));
            File file;
            file.Open (path, mode);
            struct stat status;
            ASSERT_EQ (0, stat (path.c_str(), &status));
            EXPECT_EQ (0600u, status.st_mode & 07777) << mode;
        }
        umask (previousMask);
    }

    // A second open of an object held against its share mode fails with
    // EAGAIN and changes nothing, not even when it would truncate; an
    // unknown mode takes no lock.
    TEST (FileTest, ShareModesLockTheObjectWhileItIsOpen)
    {
        using Share = File::FileShareMode;
        // Held is the share mode of a first read-write open, and SecondShare is the share mode of
        // a second open in SecondMode; SecondOpens says whether the second open succeeds. From the
        // cases, a holder with ShareNone refuses another ShareNone or ShareRead open, while a
        // ShareRead holder allows a second ShareRead but not a ShareNone. A second open with
        // ShareReadWrite or ShareReadWriteIgnoreLock succeeds even against ShareNone. 7 lies
        // outside the named modes.
        struct Case
        {
            int Held;
            Mode::Enum SecondMode;
            int SecondShare;
            bool SecondOpens;
        } const cases[] = {
            { Share::ShareNone, Mode::ExistingReadOnly, Share::ShareNone, false },
            { Share::ShareNone, Mode::ExistingReadOnly, Share::ShareRead, false },
            { Share::ShareNone, Mode::CreateTruncateReadWrite, Share::ShareNone, false },
            { Share::ShareRead, Mode::ExistingReadOnly, Share::ShareRead, true },
            { Share::ShareRead, Mode::ExistingReadWrite, Share::ShareNone, false },
            { Share::ShareNone, Mode::ExistingReadOnly, Share::ShareReadWrite, true },
            { Share::ShareNone, Mode::ExistingReadOnly, Share::ShareReadWriteIgnoreLock, true },
            { Share::ShareReadWrite, Mode::ExistingReadWrite, Share::ShareNone, true },
            { 7, Mode::ExistingReadWrite, Share::ShareNone, true },
            { Share::ShareNone, Mode::ExistingReadOnly, 7, true },
        };

        TemporaryDirectory directory;
        const std::string path = directory / "shared";
        for (const Case& testCase : cases)
        {
            // Failures are labelled with the two share values as numbers.
            const std::string name = std::to_string (testCase.Held) + " then " + std::to_string (testCase.SecondShare);
            WriteWhole (path, "abc");

            File held;
            // Every case holds the object open read-write; only the share mode changes.
            held.Open (path, Mode::ExistingReadWrite, static_cast<File::FileShareMode::Enum> (testCase.Held));

            File second;
            if (testCase.SecondOpens)
            {
                EXPECT_NO_THROW (second.Open (path, testCase.SecondMode, static_cast<File::FileShareMode::Enum> (testCase.SecondShare))) << name;
            }
            else
            {
                try
                {
                    second.Open (path, testCase.SecondMode, static_cast<File::FileShareMode::Enum> (testCase.SecondShare));
                    ADD_FAILURE() << name << ": opened";
                }
                catch (const SystemException& e)
                {
                    EXPECT_EQ (EAGAIN, e.GetErrorCode()) << name;
                }
                // A refused open leaves no descriptor behind.
                EXPECT_EQ (-1, second.GetDescriptor()) << name;
            }
            // The file still holds its 3 bytes, so a refused truncating open did not empty it.
            EXPECT_EQ (3u, held.Length()) << name;

            // Once the holder has closed, the object is free again.
            held.Close();
            // Close is also called on a File whose open failed or never happened, and it must not
            // throw.
            second.Close();
            File later;
            // ShareNone is the strictest request, so its success shows that no lock from this
            // round is left.
            EXPECT_NO_THROW (later.Open (path, Mode::ExistingReadWrite, Share::ShareNone)) << name;
        }
    }

    TEST (FileTest, FailedOpenLeavesTheFileClosedAndReusable)
    {
        TemporaryDirectory directory;
        std::string missing = directory / "missing";

        for (Mode::Enum mode : { Mode::ExistingReadOnly, Mode::ExistingWriteOnly, Mode::ExistingReadWrite })
        {
            File file;
            // CaughtFrom runs the lambda and returns the SystemException it threw, so the fields
            // can be checked one by one.
            SystemException failure = CaughtFrom<SystemException> ([&] { file.Open (missing, mode); });
            EXPECT_PRED_FORMAT2 (IsSourcePositionOf, failure.what(), "Varnholde::File::Open");
            EXPECT_EQ (ENOENT, failure.GetErrorCode());
            EXPECT_EQ (std::wstring (FilePath (missing)), failure.GetSubject());
            // A failed open records no path.
            EXPECT_EQ (std::wstring(), std::wstring (file.GetPath()));

            WriteWhole (missing, "now here");
            // The same File object now opens, so the failure left nothing behind; "now here" is 8
            // bytes.
            file.Open (missing, mode);
            EXPECT_EQ (8u, file.Length());
            file.Close();
            // Removed again so the next mode also starts from a missing path.
            unlink (missing.c_str());
        }

        File file;
        // 5 is not one of the modes and is refused as ParameterIncorrect; the access check shows
        // that nothing was created at the path.
        EXPECT_THROW_AT (file.Open (missing, static_cast<Mode::Enum> (5)), ParameterIncorrect, "Varnholde::File::Open");
        EXPECT_NE (0, access (missing.c_str(), F_OK));
        EXPECT_EQ (std::wstring(), std::wstring (file.GetPath()));
    }

    TEST (FileTest, PositionedAndSequentialTransfers)
    {
        TemporaryDirectory directory;
        File file;
        file.Open (directory / "data", Mode::CreateTruncateReadWrite);
        EXPECT_EQ (0u, file.Length());

        // The sequential write of 10 bytes leaves the position at 10.
        file.Write (Bytes ("0123456789"));
        // Beyond the end: the file grows, the gap reads as zeros.
        file.WriteAt (Bytes ("xyz"), 2000);
        // 2000 plus the 3 bytes of "xyz" gives 2003.
        EXPECT_EQ (2003u, file.Length());

        Buffer buffer (8);
        // ReadAt and WriteAt neither use nor move the position, which stays after the first write.
        EXPECT_EQ (3u, file.ReadAt (buffer, 2000));
        EXPECT_EQ ("xyz", Text (buffer, 3));
        // Reading at or past the end returns 0 rather than failing, even as far out as 1 << 30.
        EXPECT_EQ (0u, file.ReadAt (buffer, 2003));
        EXPECT_EQ (0u, file.ReadAt (buffer, 1 << 30));
        // Bytes 1000 to 1007 lie in the gap between offsets 10 and 2000.
        EXPECT_EQ (8u, file.ReadAt (buffer, 1000));
        EXPECT_EQ (std::string (8, '\0'), Text (buffer, 8));
        // This lands at position 10, straight after "0123456789", inside the gap, so the length
        // stays 2003.
        file.Write (Bytes ("AB"));
        EXPECT_EQ (2003u, file.Length());   // Length leaves the position alone too

        // From offset 8, the 8 bytes are "89", then the "AB" written at 10, then four gap zeros.
        file.SeekAt (8);
        EXPECT_EQ (8u, file.Read (buffer));
        EXPECT_EQ (std::string ("89AB") + std::string (4, '\0'), Text (buffer, 8));

        // The offset counts from the end, so -3 reaches offset 2000.
        file.SeekEnd (-3);
        EXPECT_EQ (3u, file.Read (buffer));
        EXPECT_EQ ("xyz", Text (buffer, 3));
        file.SeekEnd (0);
        EXPECT_EQ (0u, file.Read (buffer));

        // -3000 would land before the start of a 2003-byte file, and the failure is reported as
        // SeekEnd's.
        EXPECT_THROW_AT (file.SeekEnd (-3000), SystemException, "Varnholde::File::SeekEnd");
        file.Flush();
    }

    TEST (FileTest, ReadCompleteBufferFillsTheViewOrReportsTheShortfall)
    {
        TemporaryDirectory directory;
        std::string path = directory / "short";
        WriteWhole (path, "abcdefgh");

        File file;
        file.Open (path, Mode::ExistingReadOnly);
        file.SeekAt (4);
        Buffer buffer (10);
        buffer.Zero();
        // From offset 4 only 4 of the 10 bytes asked for remain, so it throws InsufficientData.
        EXPECT_THROW_AT (file.ReadCompleteBuffer (buffer), InsufficientData, "Varnholde::File::ReadCompleteBuffer");
        // The 4 bytes that were read stay in the buffer, and the rest keep the zeros from Zero.
        EXPECT_EQ (std::string ("efgh") + std::string (6, '\0'), Text (buffer, 10));

        // An empty view is already complete, so nothing is read and nothing is thrown.
        file.ReadCompleteBuffer (BufferPtr());
        file.SeekAt (0);
        // GetRange(0, 8) views the first 8 bytes of the buffer, and exactly 8 remain from offset
        // 0.
        file.ReadCompleteBuffer (buffer.GetRange (0, 8));
        EXPECT_EQ ("abcdefgh", Text (buffer, 8));
    }

    // The file shows the times it had at Open, to the nanosecond, whatever
    // was written in between, and also when it was emptied on opening.
    TEST (FileTest, PreservedTimestampsAreRestoredExactly)
    {
        TemporaryDirectory directory;
        std::string path = directory / "container";

        for (Mode::Enum mode : { Mode::ExistingReadWrite, Mode::ExistingWriteOnly, Mode::CreateTruncateReadWrite })
        {
            SCOPED_TRACE (mode);
            WriteWhole (path, "old");
            // The times are set well in the past so that a restore is distinguishable from the
            // write's own update.
            Times before = SetOldTimes (path, 1000000000);
            {
                File file;
                // PreserveTimestamps saves the times at Open, and they are put back when the file
                // is closed.
                file.Open (path, mode, File::FileShareMode::ShareNone, File::FileOpenFlags::PreserveTimestamps);
                file.WriteAt (Bytes ("written"), 0);
                // The destructor closes it, as a volume's owner going away does.
            }
            // This holds even for the truncating mode, whose open already changed the file.
            EXPECT_EQ (before, TimesOf (path));
            // Only the times are restored; the written content stays.
            EXPECT_EQ ("written", ReadWhole (path));
        }

        // Without the flag the write shows.
        Times before = SetOldTimes (path, 1000000000);
        File file;
        file.Open (path, Mode::ExistingReadWrite);
        file.Write (Bytes ("changed"));
        file.Close();
        EXPECT_FALSE (before == TimesOf (path));
    }

    // Someone who replaces the path with a link while the file is open
    // (the owner of its directory can) must not get the saved times put on
    // the link's target: they belong to the file that was opened.
    TEST (FileTest, PreservedTimestampsGoToTheOpenedFileNotToWhatThePathNamesLater)
    {
        TemporaryDirectory directory;
        std::string path = directory / "container";
        std::string moved = directory / "container-moved";
        std::string target = directory / "someone-elses-file";
        WriteWhole (path, "volume");
        WriteWhole (target, "other");
        Times openedTimes = SetOldTimes (path, 1000000000);
        Times targetTimes = SetOldTimes (target, 1100000000);

        File file;
        // Opened with the flag, so its times are saved now.
        file.Open (path, Mode::ExistingReadWrite, File::FileShareMode::ShareNone, File::FileOpenFlags::PreserveTimestamps);
        file.Write (Bytes ("VOLUME"));
        // While the file is open, the path is renamed away and a symbolic link to another file is
        // put in its place.
        ASSERT_EQ (0, rename (path.c_str(), moved.c_str()));
        ASSERT_EQ (0, symlink (target.c_str(), path.c_str()));
        file.Close();

        // The opened file, now under its new name, carries the saved times, and the link's target
        // keeps its own.
        EXPECT_EQ (openedTimes, TimesOf (moved));
        EXPECT_EQ (targetTimes, TimesOf (target));
    }

    // A host is opened without waiting for anything, and only when it is a
    // regular file or a block device: a FIFO without a writer, which would
    // keep a plain open waiting for ever, is refused at once like a
    // directory or a character device.
    TEST (FileTest, AHostIsARegularFileOrABlockDeviceAndNeverWaits)
    {
        TemporaryDirectory directory;
        const std::string regular = directory / "container";
        const std::string fifo = directory / "fifo";
        WriteWhole (regular, "volume");
        ASSERT_EQ (0, mkfifo (fifo.c_str(), 0600));

        for (Mode::Enum mode : { Mode::ExistingReadOnly, Mode::ExistingReadWrite })
        {
            SCOPED_TRACE (mode);
            File file;
            // FileOrBlockDevice accepts the regular file in both modes, and reads work as usual.
            file.Open (regular, mode, File::FileShareMode::ShareNone, File::FileOpenFlags::FileOrBlockDevice);
            Buffer buffer (6);
            EXPECT_EQ (6u, file.ReadAt (buffer, 0));
            // The descriptor is left without O_NONBLOCK, so later reads and writes block as usual.
            EXPECT_EQ (0, fcntl (file.GetDescriptor(), F_GETFL) & O_NONBLOCK);
        }

        // Read-only: the open that waits for a FIFO's writer.
        for (const std::string& path : { fifo, directory.GetPath(), std::string ("/dev/null") })
        {
            SCOPED_TRACE (path);
            File file;
            // A FIFO, a directory and /dev/null are each refused as NotFileOrBlockDevice even
            // under the most permissive share mode, and no descriptor stays open.
            EXPECT_THROW_AT (file.Open (path, Mode::ExistingReadOnly, File::FileShareMode::ShareReadWrite, File::FileOpenFlags::FileOrBlockDevice),
                NotFileOrBlockDevice, "Varnholde::File::Open");
            EXPECT_EQ (-1, file.GetDescriptor());
        }
    }

    // Times are saved for a file of the owner named alone, and set back only
    // while the file still has the owner it had when they were saved.
    TEST (FileTest, TimesAreSetBackOnlyForTheOwnerTheyWereSavedFor)
    {
        // chown to another user needs root, so otherwise the test is skipped.
        if (geteuid() != 0)
            GTEST_SKIP() << "changing a file's owner needs root";

        TemporaryDirectory directory;
        const std::string path = directory / "container";
        WriteWhole (path, "volume");

        {
            const Times before = SetOldTimes (path, 1000000000);
            File file;
            file.Open (path, Mode::ExistingReadWrite);
            // Asking for an owner other than the file's saves nothing and returns false, so the
            // write's times show after Close.
            EXPECT_FALSE (file.SaveTimestamps (geteuid() + 1));
            file.Write (Bytes ("VOLUME"));
            file.Close();
            EXPECT_FALSE (before == TimesOf (path));
        }
        {
            const Times before = SetOldTimes (path, 1000000000);
            File file;
            file.Open (path, Mode::ExistingReadWrite);
            EXPECT_TRUE (file.SaveTimestamps (geteuid()));
            file.Write (Bytes ("volume"));
            // The owner changes after the times were saved, so Close does not set them back.
            ASSERT_EQ (0, chown (path.c_str(), geteuid() + 1, static_cast<gid_t> (-1)));
            file.Close();
            EXPECT_FALSE (before == TimesOf (path));
        }
        {
            // The owner is given back first; then, with a matching owner that stays unchanged, the
            // old times come back exactly.
            ASSERT_EQ (0, chown (path.c_str(), geteuid(), static_cast<gid_t> (-1)));
            const Times before = SetOldTimes (path, 1000000000);
            File file;
            file.Open (path, Mode::ExistingReadWrite);
            EXPECT_TRUE (file.SaveTimestamps (geteuid()));
            file.Write (Bytes ("VOLUME"));
            file.Close();
            EXPECT_EQ (before, TimesOf (path));
        }
    }

    TEST (FileTest, DescriptorsAreCloseOnExec)
    {
        TemporaryDirectory directory;
        std::set<int> before = GetOpenDescriptors();
        File file;
        file.Open (directory / "file", Mode::CreateTruncateReadWrite);
        std::set<int> after = GetOpenDescriptors();

        // Opening must add exactly one descriptor.
        ASSERT_EQ (before.size() + 1, after.size());
        for (int descriptor : after)
        {
            if (!before.count (descriptor))
            {
                // FD_CLOEXEC means the descriptor is closed in any program started by exec.
                EXPECT_NE (0, fcntl (descriptor, F_GETFD) & FD_CLOEXEC);
            }
        }
    }

    // A signal that interrupts a transfer on a pipe (another process's
    // request or response) neither fails it nor cuts it short.
    TEST (FileTest, InterruptedTransfersGoOnToTheEnd)
    {
        struct sigaction interrupting = {};
        // The handler does nothing; without SA_RESTART, a signal during a blocking read or write
        // makes it return short or fail with EINTR instead of being restarted by the system.
        interrupting.sa_handler = [] (int) { };   // without SA_RESTART
        struct sigaction previous;
        ASSERT_EQ (0, sigaction (SIGUSR1, &interrupting, &previous));

        SeededRandom random (0x5eed0301);
        SCOPED_TRACE (random.Description());
        // 1048576 bytes, more than a Linux pipe holds at once by default, so the parent's write
        // has to wait on the child many times.
        std::vector<uint8_t> data = random.Bytes (1 << 20);

        // Parent writes, child reads slowly and interrupts the writer;
        // then the child writes back slowly and interrupts the reader.
        int toChild[2];
        int toParent[2];
        ASSERT_EQ (0, pipe (toChild));
        ASSERT_EQ (0, pipe (toParent));
        pid_t child = fork();
        ASSERT_NE (-1, child);
        if (child == 0)
        {
            // The child keeps only the read end of toChild and the write end of toParent.
            close (toChild[1]);
            close (toParent[0]);
            std::vector<uint8_t> received;
            uint8_t block[1000];
            ssize_t count;
            // The child reads at most 1000 bytes at a time and often gets fewer.
            while ((count = read (toChild[0], block, sizeof (block))) > 0)
            {
                received.insert (received.end(), block, block + count);
                // The child signals whenever a read brings the total just past a multiple of
                // 50000; for example, a total of 50400 leaves 400, below 1000, so a signal goes
                // out while the parent is writing.
                if (received.size() % 50000 < 1000)
                    kill (getppid(), SIGUSR1);
            }
            // The echo goes back in chunks of 100000 bytes, each preceded by a signal and a 2 ms
            // pause, so the parent's read is waiting when the signal arrives.
            for (size_t offset = 0; offset < received.size(); offset += 100000)
            {
                kill (getppid(), SIGUSR1);
                usleep (2000);
                size_t size = std::min<size_t> (100000, received.size() - offset);
                for (size_t done = 0; done < size;)
                {
                    ssize_t written = write (toParent[1], received.data() + offset + done, size - done);
                    // Any failed write ends the child with status 1, which the parent checks.
                    if (written <= 0)
                        _exit (1);
                    done += static_cast<size_t> (written);
                }
            }
            // _exit ends the child without running exit handlers or flushing stdio buffers it
            // inherited from the parent.
            _exit (0);
        }

        close (toChild[0]);
        close (toParent[1]);
        {
            File writer;
            // The descriptor is adopted, so File does not close it, and the close after the scope
            // is still needed.
            writer.AssignDescriptor (toChild[1]);
            writer.Write (ConstBufferPtr (data.data(), data.size()));
        }
        // Closing the write end is what ends the child's read loop and starts the echo.
        close (toChild[1]);

        Buffer readBack (data.size());
        {
            File reader;
            reader.AssignDescriptor (toParent[0]);
            // ReadCompleteBuffer must gather all 1048576 bytes across short reads and interrupted
            // ones.
            reader.ReadCompleteBuffer (readBack);
        }
        close (toParent[0]);

        int status;
        ASSERT_EQ (child, waitpid (child, &status, 0));
        // The old handler is put back only after the child has been reaped.
        sigaction (SIGUSR1, &previous, nullptr);
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
        EXPECT_TRUE (std::equal (data.begin(), data.end(), readBack.GetData()));
    }

    TEST (FileTest, SecondCloseLeavesTheReusedDescriptorAlone)
    {
        TemporaryDirectory directory;
        File file;
        file.Open (directory / "first", Mode::CreateTruncateReadWrite);
        file.Close();

        // open returns the lowest free number, so other may well reuse the number the first Close
        // freed.
        int other = open ((directory / "second").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_NE (-1, other);
        // A second Close on a File that is already closed must not close that number again.
        file.Close();
        EXPECT_NE (-1, fcntl (other, F_GETFD)) << "the second Close closed another file's descriptor";
        close (other);
    }

    TEST (FileTest, AdoptedDescriptorStaysItsOwners)
    {
        int descriptors[2];
        ASSERT_EQ (0, pipe (descriptors));
        {
            File file;
            file.AssignDescriptor (descriptors[1]);
            file.Write (Bytes ("through"));
            // Close leaves an adopted descriptor open, so the next write still reaches the pipe.
            file.Close();
            file.Write (Bytes (" the pipe"));   // still open: Close leaves an adopted descriptor alone
            EXPECT_EQ (std::wstring(), std::wstring (file.GetPath()));
            // An adopted descriptor has no path, and the sector-size query refuses it as
            // ParameterIncorrect.
            EXPECT_THROW_AT (file.GetDeviceSectorSize(), ParameterIncorrect, "Varnholde::File::GetDeviceSectorSize");
        }
        EXPECT_NE (-1, fcntl (descriptors[1], F_GETFD));

        char received[32] = {};
        // "through" (7 bytes) plus " the pipe" (9 bytes) gives 16; the zeroed 32-byte array keeps
        // the text terminated.
        EXPECT_EQ (16, read (descriptors[0], received, sizeof (received)));
        EXPECT_STREQ ("through the pipe", received);
        close (descriptors[0]);
        close (descriptors[1]);
    }

    TEST (FileTest, SectorSizeAndPartitionOffsetNeedADevice)
    {
        TemporaryDirectory directory;
        std::string path = directory / "file1";
        WriteWhole (path, "x");
        File file;
        file.Open (path, Mode::ExistingReadOnly);
        // A regular file has no sector size and is no partition, and the partition query fails
        // inside ToHostDriveOfPartition.
        EXPECT_THROW_AT (file.GetDeviceSectorSize(), ParameterIncorrect, "Varnholde::File::GetDeviceSectorSize");
        EXPECT_THROW_AT (file.GetPartitionStartOffset(), PartitionDeviceRequired, "Varnholde::FilesystemPath::ToHostDriveOfPartition");

        // A character device without sectors: the query itself fails.
        File null;
        null.Open ("/dev/null", Mode::ExistingReadOnly);
        // /dev/null opens, but the sector-size query fails, reported at GetDeviceSectorSize with
        // the path as subject.
        SystemException failure = CaughtFrom<SystemException> ([&] { null.GetDeviceSectorSize(); });
        EXPECT_PRED_FORMAT2 (IsSourcePositionOf, failure.what(), "Varnholde::File::GetDeviceSectorSize");
        EXPECT_EQ (std::wstring (L"/dev/null"), failure.GetSubject());
        // Flush on /dev/null fails as well, reported at Flush.
        EXPECT_THROW_AT (null.Flush(), SystemException, "Varnholde::File::Flush");
    }
}
