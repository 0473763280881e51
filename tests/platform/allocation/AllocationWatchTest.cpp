// Linked with -Wl,--wrap=malloc -Wl,--wrap=free: the allocations of the
// platform library (and of this file, whose operator new uses malloc) pass
// through the hooks below, which can look at a block at the very moment it
// is given back, and can change errno on every allocation as a C library
// is allowed to do even when the allocation succeeds.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "platform/Buffer.h"
#include "platform/Directory.h"
#include "platform/File.h"
#include "platform/MemoryStream.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "tests/support/TemporaryDirectory.h"

extern "C" void* __real_malloc (size_t size);
extern "C" void __real_free (void* memory);

namespace
{
    const void* WatchedBlock = nullptr;
    size_t WatchedSize = 0;
    bool WatchedBlockFreed = false;
    bool WatchedBlockZeroWhenFreed = false;
    bool ClobberErrnoOnAllocation = false;

    // While set, every block given back is searched for these bytes.
    const void* ScannedPattern = nullptr;
    size_t ScannedPatternSize = 0;
    bool PatternFoundInFreedBlock = false;
}

extern "C" void* __wrap_malloc (size_t size)
{
    void* memory = __real_malloc (size);
    if (ClobberErrnoOnAllocation)
        errno = EOVERFLOW;
    return memory;
}

extern "C" void __wrap_free (void* memory)
{
    if (memory && memory == WatchedBlock)
    {
        const unsigned char* bytes = static_cast<const unsigned char*> (memory);
        WatchedBlockZeroWhenFreed = true;
        for (size_t i = 0; i < WatchedSize; ++i)
            WatchedBlockZeroWhenFreed = WatchedBlockZeroWhenFreed && bytes[i] == 0;
        WatchedBlockFreed = true;
        WatchedBlock = nullptr;
    }

    if (memory && ScannedPattern)
    {
        size_t size = malloc_usable_size (memory);
        if (size >= ScannedPatternSize && memmem (memory, size, ScannedPattern, ScannedPatternSize))
            PatternFoundInFreedBlock = true;
    }

    __real_free (memory);
}

// Strings built while an exception is made come from operator new; routing
// it through malloc puts them under the hook as well.
void* operator new (size_t size)
{
    void* memory = malloc (size ? size : 1);
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

void operator delete (void* memory) noexcept
{
    free (memory);
}

void operator delete (void* memory, size_t) noexcept
{
    free (memory);
}

namespace Varnholde
{
    namespace
    {
        void Watch (const Buffer& buffer)
        {
            std::memset (buffer.GetData(), 0x5A, buffer.Size());
            WatchedBlock = buffer.GetData();
            WatchedSize = buffer.Size();
            WatchedBlockFreed = false;
            WatchedBlockZeroWhenFreed = false;
        }

        // Reports whether the bytes of `pattern` were in any block freed
        // while `operation` ran.
        template <class Text, class Operation>
        bool LeftInFreedMemory (const Text& pattern, Operation operation)
        {
            ScannedPattern = pattern.data();
            ScannedPatternSize = pattern.size() * sizeof (pattern[0]);
            PatternFoundInFreedBlock = false;
            operation();
            ScannedPattern = nullptr;
            return PatternFoundInFreedBlock;
        }

        // Keeps the optimiser from dropping a copy that is never read.
        void KeepAlive (const void* data)
        {
            asm volatile ("" : : "g" (data) : "memory");
        }

        class ErrnoClobbering
        {
        public:
            ErrnoClobbering () { ClobberErrnoOnAllocation = true; }
            ~ErrnoClobbering () { ClobberErrnoOnAllocation = false; }
        };
    }

    TEST (SecureBufferEraseTest, BlockHoldsOnlyZerosWhenFreed)
    {
        {
            SecureBuffer destroyed (48);
            Watch (destroyed);
        }
        EXPECT_TRUE (WatchedBlockFreed);
        EXPECT_TRUE (WatchedBlockZeroWhenFreed) << "destructor";

        SecureBuffer freed (48);
        Watch (freed);
        freed.Free();
        EXPECT_TRUE (WatchedBlockFreed);
        EXPECT_TRUE (WatchedBlockZeroWhenFreed) << "Free";

        SecureBuffer reallocated (48);
        Watch (reallocated);
        reallocated.Allocate (96);
        EXPECT_TRUE (WatchedBlockFreed);
        EXPECT_TRUE (WatchedBlockZeroWhenFreed) << "Allocate with another size";
    }

    // The watch itself works: a plain buffer goes back with its bytes.
    TEST (SecureBufferEraseTest, PlainBufferIsNotWiped)
    {
        {
            Buffer plain (48);
            Watch (plain);
        }
        EXPECT_TRUE (WatchedBlockFreed);
        EXPECT_FALSE (WatchedBlockZeroWhenFreed);
    }

    // Building the message and converting a narrow subject allocate; the
    // number reported must still be the failed call's.
    TEST (SystemExceptionErrnoTest, ErrnoIsCapturedBeforeAnyTextIsBuilt)
    {
        const std::string message ("Varnholde::File::Open:1");
        const std::string narrowPath ("/tmp/volume");
        const std::wstring widePath (L"/tmp/volume");

        // The hook is live: an allocation does change errno.
        {
            ErrnoClobbering clobbering;
            errno = ENOSPC;
            std::string text (SRC_POS);
            EXPECT_EQ (EOVERFLOW, errno);
        }

        ErrnoClobbering clobbering;

        errno = ENOSPC;
        SystemException positionOnly (SRC_POS);
        errno = ENOSPC;
        SystemException narrowSubject (SRC_POS, narrowPath);
        errno = ENOSPC;
        SystemException wideSubject (SRC_POS, widePath);
        errno = ENOSPC;
        SystemException messageAndNarrowSubject (message, narrowPath);

        EXPECT_EQ (ENOSPC, positionOnly.GetErrorCode());
        EXPECT_EQ (ENOSPC, narrowSubject.GetErrorCode());
        EXPECT_EQ (L"/tmp/volume", narrowSubject.GetSubject());
        EXPECT_EQ (ENOSPC, wideSubject.GetErrorCode());
        EXPECT_EQ (ENOSPC, messageAndNarrowSubject.GetErrorCode());
    }

    // Files and directories name their path in the exception; copying it
    // into the subject allocates, and must come after errno is read.
    TEST (SystemExceptionErrnoTest, FilesAndDirectoriesReportTheFailedCallsNumber)
    {
        TemporaryDirectory directory;
        const std::string missing = directory / "missing-file-with-a-long-name";
        const std::string writeOnly = directory / "write-only-file-with-a-long-name";
        File created;
        created.Open (writeOnly, File::FileOpenMode::CreateTruncateWriteOnly);

        struct
        {
            const char* Operation;
            std::function<void ()> Failing;
            int ErrorCode;
        } cases[] = {
            { "File::Open", [&] { File file; file.Open (missing, File::FileOpenMode::ExistingReadOnly); }, ENOENT },
            { "File::Read", [&] { Buffer buffer (4); created.Read (buffer); }, EBADF },
            { "Directory::Create", [&] { Directory::Create (directory / "missing/new"); }, ENOENT },
            { "Directory::GetFilePaths", [&] { Directory::GetFilePaths (missing, false); }, ENOENT },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.Operation);
            int64 errorCode = 0;
            {
                ErrnoClobbering clobbering;
                try
                {
                    c.Failing();
                }
                catch (const SystemException& failure)
                {
                    errorCode = failure.GetErrorCode();
                }
            }
            EXPECT_EQ (c.ErrorCode, errorCode);
        }
    }
}

namespace Varnholde
{
    // Both conversions pass the whole text through a temporary block; for a
    // password typed at a prompt that block must be wiped before it is freed.
    TEST (StringConversionWipeTest, TemporaryBlocksAreWiped)
    {
        const std::string narrow ("correct horse battery staple");
        const std::wstring wide (L"correct horse battery staple");

        // The scan itself works: a freed copy of the text is found.
        EXPECT_TRUE (LeftInFreedMemory (wide, [&] { std::wstring copy (wide); KeepAlive (copy.data()); }));
        EXPECT_TRUE (LeftInFreedMemory (narrow, [&] { std::string copy (narrow); KeepAlive (copy.data()); }));

        std::wstring converted;
        EXPECT_FALSE (LeftInFreedMemory (wide, [&] { converted = StringConverter::ToWide (narrow); }));
        EXPECT_EQ (wide, converted);

        std::string convertedBack;
        EXPECT_FALSE (LeftInFreedMemory (narrow, [&] { StringConverter::ToSingle (wide, convertedBack); }));
        EXPECT_EQ (narrow, convertedBack);
    }
}

namespace Varnholde
{
    // A serialised password passes through a memory stream on its way to
    // the service; neither the blocks left behind as the stream grows nor
    // the last one may go back to the heap with it.
    TEST (MemoryStreamWipeTest, ReleasedBlocksAreWiped)
    {
        const std::string secret ("correct horse battery staple");

        EXPECT_FALSE (LeftInFreedMemory (secret, [&] {
            MemoryStream stream;
            stream.Write (ConstBufferPtr (reinterpret_cast<const byte*> (secret.data()), secret.size()));
            for (int i = 0; i < 1000; ++i)
                stream.Write (ConstBufferPtr (reinterpret_cast<const byte*> ("padding"), 7));
        }));
    }
}
