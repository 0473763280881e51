/*
 * Tests FileStream and TextReader against real files and pipes in a temporary directory.
 * Whole-file reads are checked on empty, boundary-sized and NUL-bearing content. Open descriptors
 * are counted to show that a stream over a shared File leaves the closing to the File's last
 * holder, and never closes a descriptor it adopted. Serialised exceptions are written into one end
 * of a pipe and rebuilt from the other. TextReader is checked for how it strips line ends and for
 * failing inside File::Open on a missing path.
 */
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/FileStream.h"
#include "platform/PlatformExceptions.h"
#include "platform/Serializable.h"
#include "platform/SystemException.h"
#include "platform/TextReader.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/OpenDescriptors.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        // Opens path in the given mode, by default read-only on an existing file, and returns it
        // shared so a FileStream can hold it; any failure to open propagates as whatever
        // File::Open throws.
        SharedPtr<File> OpenFile (const std::string& path, File::FileOpenMode::Enum mode = File::FileOpenMode::ExistingReadOnly)
        {
            SharedPtr<File> file (new File);
            file->Open (path, mode);
            return file;
        }
    }

    TEST (FileStreamTest, ReadToEndReturnsEveryByte)
    {
        TemporaryDirectory directory;
        SeededRandom random (0x5eed0101);
        SCOPED_TRACE (random.Description());

        // The sizes cover the empty file, a single byte, either side of 4096, and a file many
        // times that size.
        for (size_t size : { size_t (0), size_t (1), size_t (4096), size_t (4097), size_t (100000) })
        {
            SCOPED_TRACE (size);
            std::vector<uint8_t> bytes = random.Bytes (size);
            // The guard keeps index 1 in range; for sizes above 2 the content then holds an
            // embedded zero byte, which must come back inside the returned string rather than end
            // it.
            if (size > 2)
                bytes[1] = 0;   // NUL bytes stay
            std::string content (bytes.begin(), bytes.end());
            // The temporary ofstream is flushed and closed at the end of the statement, so the
            // file is complete before the next line reopens it; each size overwrites the content
            // of the one before.
            std::ofstream (directory / "content", std::ios::binary) << content;

            FileStream stream (OpenFile (directory / "content"));
            // std::string equality compares every byte, embedded zeros included, so a read that
            // stopped early or at a NUL fails here.
            EXPECT_TRUE (stream.ReadToEnd() == content);
        }
    }

    TEST (FileStreamTest, LastOwnerClosesAnOpenedFileButNeverAnAdoptedDescriptor)
    {
        TemporaryDirectory directory;
        std::ofstream (directory / "file") << "x";
        // Snapshot taken before anything is opened; the checks below compare first the count and
        // then the whole set against it.
        std::set<int> before = GetOpenDescriptors();
        {
            SharedPtr<File> file = OpenFile (directory / "file");
            {
                FileStream stream (file);
            }
            // The stream is gone but file still holds the File, so exactly one descriptor more
            // than before must still be open.
            EXPECT_EQ (before.size() + 1, GetOpenDescriptors().size()) << "a stream closed a file it shared";
        }
        // Once the last SharedPtr is released the File closes its descriptor, and the set is back
        // to what it was.
        EXPECT_EQ (before, GetOpenDescriptors());

        int descriptors[2];
        ASSERT_EQ (0, pipe (descriptors));
        {
            // Built from a raw descriptor, the stream adopts it without taking ownership.
            FileStream stream (descriptors[1]);
        }
        // F_GETFD returns -1 only for a descriptor that is not open, so this shows the stream's
        // destructor left the write end open.
        EXPECT_NE (-1, fcntl (descriptors[1], F_GETFD));
        close (descriptors[0]);
        close (descriptors[1]);
    }

    // The road of every request, response and exception between processes.
    TEST (FileStreamTest, SerialisedObjectsCrossAPipe)
    {
        int descriptors[2];
        ASSERT_EQ (0, pipe (descriptors));
        // The reader lives outside the inner scope so that it outlasts the writer.
        SharedPtr<Stream> reader (new FileStream (descriptors[0]));
        {
            SharedPtr<Stream> writer (new FileStream (descriptors[1]));
            // Both objects are written before any read in the same thread, which only completes
            // while they fit in the pipe's buffer; the wide subject carries a non-ASCII character
            // through the stream.
            PartitionDeviceRequired ("Varnholde::Sender::Send:1", L"/dev/sdb\u00e9").Serialize (writer);
            SystemException ("Varnholde::Sender::Send:2", int64 (5)).Serialize (writer);
        }
        // The writer stream did not close its adopted end, so this close is what gives the reader
        // end of file after the two objects.
        close (descriptors[1]);

        // DeserializeNew returns the rebuilt object through the base class, so the dynamic_cast
        // checks that its concrete type survived the trip.
        std::unique_ptr<Serializable> first (Serializable::DeserializeNew (reader));
        auto* partition = dynamic_cast<PartitionDeviceRequired*> (first.get());
        ASSERT_NE (nullptr, partition);
        EXPECT_EQ (std::wstring (L"/dev/sdb\u00e9"), partition->GetSubject());

        SharedPtr<SystemException> second = Serializable::DeserializeNew<SystemException> (reader);
        EXPECT_EQ (5, second->GetErrorCode());
        // Both objects are consumed and the write end is closed, so ReadToEnd finds nothing left
        // and returns an empty string.
        EXPECT_EQ ("", dynamic_cast<FileStream&> (*reader).ReadToEnd());
        close (descriptors[0]);
    }

    // The cases show that CR LF and a lone CR are both dropped (so "x\ry" reads as "xy"), that a
    // final newline adds no empty line, and that an inner empty line is kept. They also show that
    // NUL bytes and digits pass through unchanged, and that a last line without a newline still
    // counts.
    TEST (TextReaderTest, LinesWithoutTheirEnds)
    {
        const struct
        {
            std::string Content;
            std::vector<std::string> Lines;
        } cases[] = {
            { "", {} },
            { "a\r\nb", { "a", "b" } },
            { "\n", { "" } },
            { "x\ry\n", { "xy" } },
            { "one\n\nthree\n", { "one", "", "three" } },
            { std::string ("nul\0byte\n", 9), { std::string ("nul\0byte", 8) } },
            { "2048\n", { "2048" } },
        };

        TemporaryDirectory directory;
        for (const auto& c : cases)
        {
            SCOPED_TRACE (::testing::PrintToString (c.Content));
            std::ofstream (directory / "text", std::ios::binary) << c.Content;

            TextReader reader (directory / "text");
            // Starting from a non-empty value shows that every ReadLine overwrites the line.
            std::string line = "previous";
            for (const std::string& expected : c.Lines)
            {
                EXPECT_TRUE (reader.ReadLine (line));
                EXPECT_EQ (expected, line);
            }
            EXPECT_FALSE (reader.ReadLine (line));
            // At end of input ReadLine returns false and leaves the line empty, not holding the
            // last line read.
            EXPECT_EQ ("", line);
            // Calling again past the end keeps returning false.
            EXPECT_FALSE (reader.ReadLine (line));
        }
    }

    TEST (TextReaderTest, MissingFileFailsInOpen)
    {
        TemporaryDirectory directory;
        // The macro checks both the exception type and that its source position names File::Open,
        // so the constructor opens the file at once.
        EXPECT_THROW_AT (TextReader (directory / "missing"), SystemException, "Varnholde::File::Open");
    }
}
