/*
 * Tests how keyfiles are folded into a volume password. Each file's first mebibyte is mixed byte
 * by byte into a 64-byte pool through a running CRC-32. Directories expand to their visible files,
 * and keyfile lists round-trip through a Serializer. The helpers write files into a
 * TemporaryDirectory, turn paths into a KeyfileList, and return the resulting password as hex.
 * MixedByDefinition recomputes the expected pool independently of the library.
 * Keyfile::HiddenFileSkipped is global state that each application sets or clears, so a test must
 * read it right after the call it is checking.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/common/Crc32.h"
#include "platform/MemoryStream.h"
#include "platform/PlatformExceptions.h"
#include "platform/Serializer.h"
#include "platform/SystemException.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/TemporaryDirectory.h"
#include "volume/Keyfile.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Binary mode writes the content byte for byte. ASSERT_TRUE inside a void helper only
        // returns from the helper, so a failed write is reported but the calling test carries on.
        void WriteFile (const std::string& path, const Bytes& content)
        {
            std::ofstream file (path, std::ios::binary);
            file.write (reinterpret_cast<const char*> (content.data()), static_cast<std::streamsize> (content.size()));
            ASSERT_TRUE (file.good()) << path;
        }

        // Each path becomes its own Keyfile, in the given order. Directories are left as they are
        // for ApplyListToPassword to expand.
        SharedPtr<KeyfileList> ListOf (const std::vector<std::string>& paths)
        {
            SharedPtr<KeyfileList> keyfiles (new KeyfileList);
            for (const std::string& path : paths)
                keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (path))));
            return keyfiles;
        }

        // Starts from a password made of the given bytes (empty by default) and returns the result
        // as hex, so it compares directly with the table strings and prints readably on failure.
        std::string Applied (const std::vector<std::string>& paths, const Bytes& password = Bytes())
        {
            SharedPtr<VolumePassword> result = Keyfile::ApplyListToPassword (ListOf (paths),
                SharedPtr<VolumePassword> (new VolumePassword (password.data(), password.size())));
            return ToHex (result->GetData(), result->Size());
        }

        // The mixing written out from its definition, over a complete
        // CRC-32 of each prefix (the register after n bytes is the
        // complement of the CRC-32 of the first n bytes). Small inputs only.
        Bytes MixedByDefinition (Bytes pool, const Bytes& data)
        {
            // The password's bytes are the pool's starting values, padded with zeros to 64. All
            // the additions below go on top of them.
            pool.resize (64, 0);
            for (size_t n = 1; n <= data.size(); ++n)
            {
                // The n-th byte (counting from 1) uses the register value after that byte has been
                // fed in.
                const uint32_t crc = ~crc32_compute (data.data(), static_cast<int32_t> (n));
                // Each byte claims four pool bytes and the positions wrap every 16 bytes. Byte 1
                // writes positions 0-3, byte 2 writes 4-7, byte 16 writes 60-63, and byte 17
                // writes 0-3 again.
                const size_t position = ((n - 1) * 4) % 64;
                // With i = 0 the addition is crc >> 24, and with i = 3 it is the low byte. The
                // uint8_t cast makes each addition wrap modulo 256.
                for (size_t i = 0; i < 4; ++i)
                    pool[position + i] = static_cast<uint8_t> (pool[position + i] + (crc >> (24 - 8 * i)));
            }
            return pool;
        }
    }

    // Fixed expected pools, each compared with both the library and MixedByDefinition. This ties
    // the reference and the implementation to the same outside values.
    TEST (KeyfileTest, KnownPools)
    {
        TemporaryDirectory directory;
        Bytes sequence;
        // Seventeen bytes, 0 to 16: one more than a full cycle of 16 pool positions.
        for (int i = 0; i < 17; ++i)
            sequence.push_back (static_cast<uint8_t> (i));
        const std::string password = "correct horse batter";

        const struct
        {
            const char* Source;
            Bytes Password;
            Bytes Content;
            const char* Pool;
        } rows[] = {
            { "Python zlib.crc32 of each prefix, complemented, added top byte first", Bytes(), Bytes { 'a', 'b', 'c' },
                "174841bc617cb792cadbbe3d0000000000000000000000000000000000000000"
                "0000000000000000000000000000000000000000000000000000000000000000" },
            // The 17th byte lands on positions 0-3 again; the password's 20
            // bytes get the additions on top.
            { "Python zlib.crc32 of each prefix, complemented, added top byte first", Bytes (password.begin(), password.end()), sequence,
                "635347ca2e8451b65f1ae8f3d966db4d221991a5cf1430b552a7f60677559760"
                "431ebcfdba9328b952d2711e6d8f369a1901b9479610a9375f9398a131311d77" },
        };

        for (const auto& row : rows)
        {
            SCOPED_TRACE (row.Source);
            // Every row rewrites the same path, so each row sees only its own content.
            WriteFile (directory / "keyfile", row.Content);
            EXPECT_EQ (row.Pool, Applied ({ directory / "keyfile" }, row.Password));
            EXPECT_EQ (row.Pool, ToHex (MixedByDefinition (row.Password, row.Content)));
        }
    }

    TEST (KeyfileTest, AgreesWithTheDefinitionOnRandomKeyfiles)
    {
        // A fixed seed makes any failure reproducible, and the trace prints the seed's description
        // with it.
        SeededRandom random (0x6b657966696c65);
        SCOPED_TRACE (random.Description());
        TemporaryDirectory directory;

        for (int round = 0; round < 20; ++round)
        {
            const Bytes password = random.Bytes (random.Between (0, 64));
            const Bytes first = random.Bytes (random.Between (1, 300));
            const Bytes second = random.Bytes (random.Between (1, 300));
            WriteFile (directory / "first", first);
            WriteFile (directory / "second", second);

            // Across two files, each file's CRC starts afresh while the pool carries over. So the
            // second file is mixed into the result of the first.
            const Bytes expected = MixedByDefinition (MixedByDefinition (password, first), second);
            ASSERT_EQ (ToHex (expected), Applied ({ directory / "first", directory / "second" }, password)) << "round " << round;
        }
    }

    // Each file's additions depend only on its own bytes, never on the pool. The pool is therefore
    // a sum modulo 256 of the files' contributions: any order gives the same result, and a
    // repeated file adds its contribution twice.
    TEST (KeyfileTest, OrderDoesNotMatterButRepetitionDoes)
    {
        SeededRandom random (0x0de7);
        SCOPED_TRACE (random.Description());
        TemporaryDirectory directory;
        const std::string a = directory / "a", b = directory / "b", c = directory / "c";
        WriteFile (a, random.Bytes (1000));
        WriteFile (b, random.Bytes (70000));
        WriteFile (c, random.Bytes (3));
        const Bytes password = { 's', 'e', 'c', 'r', 'e', 't' };

        const std::string abc = Applied ({ a, b, c }, password);
        EXPECT_EQ (abc, Applied ({ c, a, b }, password));
        EXPECT_EQ (abc, Applied ({ b, c, a }, password));
        EXPECT_NE (abc, Applied ({ a, b, c, c }, password));
        EXPECT_NE (abc, Applied ({ a, b }, password));
    }

    TEST (KeyfileTest, OnlyTheFirstMebibyteCounts)
    {
        SeededRandom random (0x100000);
        SCOPED_TRACE (random.Description());
        TemporaryDirectory directory;

        // Three files that differ only at the limit: exactly MaxProcessedLength bytes, one byte
        // more, and one byte fewer. Only the shorter one can give a different pool.
        Bytes content = random.Bytes (Keyfile::MaxProcessedLength);
        WriteFile (directory / "exact", content);
        content.push_back (0x5a);
        WriteFile (directory / "longer", content);
        content.resize (Keyfile::MaxProcessedLength - 1);
        WriteFile (directory / "shorter", content);

        const std::string exact = Applied ({ directory / "exact" });
        EXPECT_EQ (exact, Applied ({ directory / "longer" }));
        EXPECT_NE (exact, Applied ({ directory / "shorter" }));

        // A device without end: exactly a mebibyte of zeros.
        WriteFile (directory / "zeros", Bytes (Keyfile::MaxProcessedLength, 0));
        // /dev/zero never reaches end of file, so an equal result also shows that reading stops at
        // the limit.
        EXPECT_EQ (Applied ({ directory / "zeros" }), Applied ({ "/dev/zero" }));
    }

    // Bytes beyond the first mebibyte are not even read: they are still in
    // the pipe afterwards.
    TEST (KeyfileTest, NothingPastTheLimitIsRead)
    {
        // The writer thread pushes one mebibyte of 0x42 followed by four tail bytes. A pipe holds
        // only a limited amount, so the writes block until the keyfile reader takes the data.
        int pipeEnds[2];
        ASSERT_EQ (0, pipe (pipeEnds));

        const Bytes tail = { 't', 'a', 'i', 'l' };
        std::thread writer ([&] {
            const Bytes content (Keyfile::MaxProcessedLength, 0x42);
            for (const Bytes* part : { &content, &tail })
            {
                size_t done = 0;
                while (done < part->size())
                {
                    ssize_t count = write (pipeEnds[1], part->data() + done, part->size() - done);
                    // A failed or zero-length write ends the thread, and the comparisons below
                    // then report the mismatch.
                    if (count <= 0)
                        return;
                    done += static_cast<size_t> (count);
                }
            }
        });

        TemporaryDirectory directory;
        WriteFile (directory / "same", Bytes (Keyfile::MaxProcessedLength, 0x42));
        // Opening the read end through /proc/self/fd lets the pipe be named as an ordinary keyfile
        // path. This depends on Linux procfs.
        const std::string viaPipe = Applied ({ "/proc/self/fd/" + std::to_string (pipeEnds[0]) });
        // The writer can finish only after the reader has taken the first mebibyte and the tail
        // fits into the pipe's buffer. The write end is closed afterwards, so the read below
        // returns what is left instead of waiting for more.
        writer.join();
        close (pipeEnds[1]);

        EXPECT_EQ (Applied ({ directory / "same" }), viaPipe);
        Bytes left (16);
        // The read asks for 16 bytes and gets exactly 4, which shows that the tail and nothing
        // else remained in the pipe.
        EXPECT_EQ (static_cast<ssize_t> (tail.size()), read (pipeEnds[0], left.data(), left.size()));
        left.resize (tail.size());
        EXPECT_EQ (tail, left);
        close (pipeEnds[0]);
    }

    // A null or empty list returns the caller's own password object, not a copy. If the password
    // is null as well, a new empty password comes back instead of null.
    TEST (KeyfileTest, NoKeyfilesReturnsThePasswordItself)
    {
        SharedPtr<VolumePassword> password (new VolumePassword (std::wstring (L"pass")));
        EXPECT_EQ (password.get(), Keyfile::ApplyListToPassword (SharedPtr<KeyfileList>(), password).get());
        EXPECT_EQ (password.get(), Keyfile::ApplyListToPassword (SharedPtr<KeyfileList> (new KeyfileList), password).get());

        SharedPtr<VolumePassword> fromNull = Keyfile::ApplyListToPassword (SharedPtr<KeyfileList>(), SharedPtr<VolumePassword>());
        ASSERT_TRUE (fromNull);
        EXPECT_TRUE (fromNull->IsEmpty());
    }

    TEST (KeyfileTest, KeyfilesAloneMakeASixtyFourBytePassword)
    {
        TemporaryDirectory directory;
        WriteFile (directory / "k", Bytes { 1 });

        // Both a null and an empty password lead to a new password of 64 bytes holding only the
        // pool.
        for (SharedPtr<VolumePassword> password : { SharedPtr<VolumePassword>(), SharedPtr<VolumePassword> (new VolumePassword) })
        {
            SharedPtr<VolumePassword> result = Keyfile::ApplyListToPassword (ListOf ({ directory / "k" }), password);
            ASSERT_TRUE (result);
            EXPECT_EQ (64u, result->Size());
            EXPECT_NE (password.get(), result.get());
        }
    }

    TEST (KeyfileTest, CallersPasswordAndListStayUnchanged)
    {
        TemporaryDirectory directory;
        WriteFile (directory / "k", Bytes { 1, 2, 3 });
        // The list includes a directory, so the test can check that expanding it does not alter
        // the caller's list.
        ASSERT_EQ (0, mkdir ((directory / "dir").c_str(), 0700));
        WriteFile ((directory / "dir") + "/inside", Bytes { 4 });

        SharedPtr<VolumePassword> password (new VolumePassword (std::wstring (L"unchanged")));
        SharedPtr<KeyfileList> keyfiles = ListOf ({ directory / "k", directory / "dir" });
        const SharedPtr<Keyfile> first = keyfiles->front();

        const VolumePassword original (std::wstring (L"unchanged"));
        Keyfile::ApplyListToPassword (keyfiles, password);
        EXPECT_TRUE (original == *password);
        ASSERT_EQ (2u, keyfiles->size());
        EXPECT_EQ (first.get(), keyfiles->front().get());
        EXPECT_EQ (FilesystemPath (directory / "dir"), keyfiles->back()->GetPath());

        // A failure half way leaves them as well.
        keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (directory / "missing"))));
        EXPECT_THROW (Keyfile::ApplyListToPassword (keyfiles, password), SystemException);
        EXPECT_TRUE (original == *password);
        EXPECT_EQ (3u, keyfiles->size());
    }

    // Only the directory's own visible files count. The dot file is skipped and sets
    // HiddenFileSkipped, and the file inside the subdirectory is not reached, so the result equals
    // applying a and b.
    TEST (KeyfileTest, DirectoriesStandForTheirVisibleFiles)
    {
        TemporaryDirectory directory;
        const std::string keys = directory / "keys";
        ASSERT_EQ (0, mkdir (keys.c_str(), 0700));
        WriteFile (keys + "/a", Bytes { 'A' });
        WriteFile (keys + "/b", Bytes { 'B', 'B' });
        WriteFile (keys + "/.c", Bytes { 'C' });
        ASSERT_EQ (0, mkdir ((keys + "/subdirectory").c_str(), 0700));
        WriteFile (keys + "/subdirectory/d", Bytes { 'D' });

        // Set by hand so the expectation below cannot pass on a value left over from an earlier
        // test.
        Keyfile::HiddenFileSkipped = false;
        const std::string viaDirectory = Applied ({ keys });
        EXPECT_TRUE (Keyfile::HiddenFileSkipped);
        EXPECT_EQ (Applied ({ keys + "/a", keys + "/b" }), viaDirectory);

        // A later application without hidden files clears the flag.
        Applied ({ keys + "/a" });
        EXPECT_FALSE (Keyfile::HiddenFileSkipped);
    }

    TEST (KeyfileTest, FailuresNameTheirPath)
    {
        TemporaryDirectory directory;
        const std::string empty = directory / "empty", hiddenOnly = directory / "hidden-only", emptyDirectory = directory / "nothing";
        WriteFile (empty, Bytes());
        ASSERT_EQ (0, mkdir (hiddenOnly.c_str(), 0700));
        WriteFile (hiddenOnly + "/.c", Bytes { 'C' });
        ASSERT_EQ (0, mkdir (emptyDirectory.c_str(), 0700));

        // An empty file fails in Apply with InsufficientData. A directory with no visible files
        // fails with KeyfilePathEmpty whether or not a hidden file was skipped. A missing path
        // fails where the file is opened. HiddenFileSkipped still reflects the failed call.
        const struct
        {
            std::string Path;
            const std::type_info& Type;
            const char* Raiser;
            bool HiddenFileSkipped;
        } rows[] = {
            { empty, typeid (InsufficientData), "Varnholde::Keyfile::Apply", false },
            { hiddenOnly, typeid (KeyfilePathEmpty), "Varnholde::Keyfile::ApplyListToPassword", true },
            { emptyDirectory, typeid (KeyfilePathEmpty), "Varnholde::Keyfile::ApplyListToPassword", false },
            { directory / "missing", typeid (SystemException), "Varnholde::File::Open", false },
        };

        for (const auto& row : rows)
        {
            SCOPED_TRACE (row.Path);
            try
            {
                Applied ({ row.Path });
                ADD_FAILURE() << "nothing thrown";
            }
            catch (const Exception& e)
            {
                EXPECT_EQ (row.Type, typeid (e));
                EXPECT_PRED_FORMAT2 (IsSourcePositionOf, e.what(), row.Raiser);
                // The subject is the path as given, in its wide form.
                EXPECT_EQ (std::wstring (FilesystemPath (row.Path)), e.GetSubject());
            }
            EXPECT_EQ (row.HiddenFileSkipped, Keyfile::HiddenFileSkipped);
        }
    }

    // Apply works on one path and does not expand directories. Given a directory, it throws
    // ParameterIncorrect with an empty subject.
    TEST (KeyfileTest, ApplyRefusesADirectory)
    {
        TemporaryDirectory directory;
        SecureBuffer pool (Keyfile::PoolSize);
        pool.Zero();
        try
        {
            Keyfile (FilesystemPath (directory.GetPath())).Apply (pool);
            ADD_FAILURE() << "nothing thrown";
        }
        catch (const ParameterIncorrect& e)
        {
            EXPECT_PRED_FORMAT2 (IsSourcePositionOf, e.what(), "Varnholde::Keyfile::Apply");
            EXPECT_EQ (L"", e.GetSubject());
        }
    }

    TEST (KeyfileTest, ListsTravelWithTheirPathsInOrder)
    {
        // Non-ASCII characters, a scheme prefix and a relative path are included to show that
        // paths travel as wide strings, unchanged.
        const std::vector<std::wstring> paths = { L"/home/\u00e9l\u00e8ve/key", L"token://slot/3/file/a/b", L"relative" };
        SharedPtr<KeyfileList> keyfiles (new KeyfileList);
        for (const std::wstring& path : paths)
            keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (path)));

        SharedPtr<Stream> stream (new MemoryStream);
        // Three lists under three names, one filled, one null and one empty, which must stay
        // distinguishable after reading back.
        Keyfile::SerializeList (stream, "Keyfiles", keyfiles);
        Keyfile::SerializeList (stream, "ProtectionKeyfiles", SharedPtr<KeyfileList>());
        Keyfile::SerializeList (stream, "Empty", SharedPtr<KeyfileList> (new KeyfileList));

        // The wire form, read field by field.
        {
            // Reads from a second stream built from a copy of the bytes, leaving the original
            // stream to DeserializeList below.
            SharedPtr<Stream> copy (new MemoryStream (ConstBufferPtr (dynamic_cast<MemoryStream&> (*stream))));
            Serializer serializer (copy);
            // Each list is written as a flag under its name plus "Null". The paths follow only
            // when the list is not null.
            EXPECT_FALSE (serializer.DeserializeBool ("KeyfilesNull"));
            EXPECT_EQ (std::list<std::wstring> (paths.begin(), paths.end()), serializer.DeserializeWStringList ("Keyfiles"));
            EXPECT_TRUE (serializer.DeserializeBool ("ProtectionKeyfilesNull"));
            EXPECT_FALSE (serializer.DeserializeBool ("EmptyNull"));
            EXPECT_TRUE (serializer.DeserializeWStringList ("Empty").empty());
        }

        // Lists must be read back in the order they were written and under the same names.
        SharedPtr<KeyfileList> read = Keyfile::DeserializeList (stream, "Keyfiles");
        ASSERT_TRUE (read);
        std::vector<std::wstring> readPaths;
        for (const SharedPtr<Keyfile>& keyfile : *read)
            readPaths.push_back (FilesystemPath (*keyfile));
        EXPECT_EQ (paths, readPaths);

        EXPECT_FALSE (Keyfile::DeserializeList (stream, "ProtectionKeyfiles"));
        SharedPtr<KeyfileList> empty = Keyfile::DeserializeList (stream, "Empty");
        ASSERT_TRUE (empty);
        EXPECT_TRUE (empty->empty());
    }

    TEST (KeyfileTest, AListUnderAnotherNameIsRefused)
    {
        SharedPtr<Stream> stream (new MemoryStream);
        Keyfile::SerializeList (stream, "Keyfiles", SharedPtr<KeyfileList> (new KeyfileList));
        // The name read must match the name written, so a list stored as Keyfiles is refused as
        // ProtectionKeyfiles.
        EXPECT_THROW (Keyfile::DeserializeList (stream, "ProtectionKeyfiles"), ParameterIncorrect);
    }
}
