/*
 * Runs the platform checks in a fixed sequence: a rethrow caught through the base class, type
 * identification, numbers carried through string conversions and compared with fields split from a
 * stream, then the serializer round trip and the thread test. Only the first check reports failure
 * by returning false; every later one throws TestFailed. ThreadTest and its worker threads share
 * ThreadTestShared, touching the counter only under its mutex, and a run that passes joins its
 * threads with the counter back at zero.
 */
#include "platform/PlatformSelfTest.h"

#include <list>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/Buffer.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/ForEach.h"
#include "platform/MemoryStream.h"
#include "platform/PlatformExceptions.h"
#include "platform/Serializable.h"
#include "platform/Serializer.h"
#include "platform/StringConverter.h"
#include "platform/Thread.h"

namespace Varnholde
{
    bool PlatformSelfTest::ExceptionCaught = false;
    PlatformSelfTest::ThreadTestData PlatformSelfTest::ThreadTestShared;

    bool PlatformSelfTest::TestAll ()
    {
        // A rethrown exception is still caught by its class.
        ExceptionCaught = false;
        try
        {
            try
            {
                throw TestFailed (SRC_POS);
            }
            catch (...)
            {
                // A bare throw rethrows the same object, so it keeps the dynamic type TestFailed
                // and the outer catch of Exception matches it.
                throw;
            }
        }
        catch (Exception&)
        {
            ExceptionCaught = true;
        }

        if (!ExceptionCaught)
            return false;

        RttiTest rttiTest;
        RttiTestBase& rttiBase = rttiTest;
        // typeid of a reference to a polymorphic base yields the dynamic type, which needs the
        // virtual destructor of RttiTestBase.
        if (typeid (rttiBase) != typeid (RttiTest))
            throw TestFailed (SRC_POS);

        if (dynamic_cast<RttiTest*> (&rttiBase) == nullptr)
            throw TestFailed (SRC_POS);

        // Numbers through the conversions, inserted at the front: 3, 2, 18446744073709551614.
        std::list<SharedPtr<uint64> > numbers;
        numbers.push_front (MakeShared<uint64> (StringConverter::ToUInt64 (StringConverter::FromNumber (uint64 (0xFFFFFFFFFFFFFFFEULL)))));
        numbers.push_front (MakeShared<uint64> (uint64 (StringConverter::ToUInt32 (StringConverter::GetTrailingNumber ("str2")))));
        numbers.push_front (MakeShared<uint64> (uint64 (3)));

        std::list<std::wstring> expectedFields;
        std::wstringstream wideStream (L"test", std::ios::in | std::ios::out);
        // Walking the list backwards yields str18446744073709551614, str2, str3, the order in
        // which the narrow text below holds its fields.
        foreach_reverse (SharedPtr<uint64> number, numbers)
        {
            wideStream.str (L"");
            wideStream << L"str" << *number;
            expectedFields.push_back (wideStream.str());
        }

        std::stringstream narrowStream (std::ios::in | std::ios::out);
        narrowStream << "test";
        narrowStream.str ("");
        // The text becomes str18446744073709551614,str2 str3: the third field matches only when
        // Trim strips the tab, spaces and line end, and the check passes only when Split treats
        // the comma and the space each as a separator.
        narrowStream << "str18446744073709551614,str2" << " str" << StringConverter::Trim (StringConverter::ToSingle (L"\t 3 \r\n"));

        // The split must give exactly the fields expected: one too many finds
        // the list empty, one too few leaves an element in it.
        std::vector<std::string> fields = StringConverter::Split (narrowStream.str(), ", ");
        foreach (const std::string& field, fields)
        {
            if (expectedFields.empty() || StringConverter::ToWide (field) != expectedFields.front())
                throw TestFailed (SRC_POS);

            expectedFields.pop_front();
        }

        if (!expectedFields.empty())
            throw TestFailed (SRC_POS);

        SerializerTest();
        ThreadTest();
        return true;
    }

    void PlatformSelfTest::SerializerTest ()
    {
        std::string narrowText ("test");
        StringConverter::ToSingle (L"wstring test", narrowText);
        if (narrowText != "wstring test")
            throw TestFailed (SRC_POS);

        // Erase keeps the length and overwrites each character with a space: twelve for wstring
        // test here, ten for erase test below.
        StringConverter::Erase (narrowText);
        if (narrowText != std::string (12, ' '))
            throw TestFailed (SRC_POS);

        std::wstring wideText (L"erase test");
        StringConverter::Erase (wideText);
        if (wideText != std::wstring (10, L' '))
            throw TestFailed (SRC_POS);

        const int listSize = 3;
        std::list<std::string> stringList;
        std::list<std::wstring> wideStringList;
        for (int k = 1; k <= listSize; ++k)
        {
            stringList.push_back ("string test" + std::to_string (k));
            wideStringList.push_back (L"wstring test" + std::to_wstring (k));
        }

        Buffer buffer (10);
        for (size_t i = 0; i < buffer.Size(); ++i)
            buffer.GetData()[i] = static_cast<byte> (i);

        std::list<SharedPtr<ExecutedProcessFailed> > failures;
        failures.push_back (SharedPtr<ExecutedProcessFailed> (new ExecutedProcessFailed (SRC_POS, "cmd", -123, "error output1")));
        failures.push_back (SharedPtr<ExecutedProcessFailed> (new ExecutedProcessFailed (SRC_POS, "cmd", -234, "error output2")));
        failures.push_back (SharedPtr<ExecutedProcessFailed> (new ExecutedProcessFailed (SRC_POS, "cmd", -567, "error output3")));

        // The serializer and the direct object and list calls below all write into this one
        // stream, so everything must be read back in exactly this sequence.
        SharedPtr<Stream> stream (new MemoryStream());
        Serializer serializer (stream);

        serializer.Serialize ("int32", uint32 (305419896));
        serializer.Serialize ("int64", uint64 (81985529216486895ULL));
        serializer.Serialize ("string", std::string ("string test"));
        serializer.Serialize ("wstring", std::wstring (L"wstring test"));
        serializer.Serialize ("stringList", stringList);
        serializer.Serialize ("wstringList", wideStringList);
        serializer.Serialize ("buffer", ConstBufferPtr (buffer.GetData(), buffer.Size()));
        ExecutedProcessFailed (SRC_POS, "cmd", -123, "error output").Serialize (stream);
        Serializable::SerializeList (stream, failures);

        // Read back from the start, in the same order. A list must come back
        // whole: one that loses elements is as wrong as one that alters them.
        uint32 number32;
        serializer.Deserialize ("int32", number32);
        if (number32 != 305419896)
            throw TestFailed (SRC_POS);

        uint64 number64;
        serializer.Deserialize ("int64", number64);
        if (number64 != 81985529216486895ULL)
            throw TestFailed (SRC_POS);

        std::string readText;
        serializer.Deserialize ("string", readText);
        if (readText != "string test")
            throw TestFailed (SRC_POS);

        std::wstring readWideText;
        serializer.Deserialize ("wstring", readWideText);
        if (readWideText != L"wstring test")
            throw TestFailed (SRC_POS);

        int k = 1;
        std::list<std::string> readStringList = serializer.DeserializeStringList ("stringList");
        foreach (const std::string& element, readStringList)
        {
            // k advances with each element, so the first is compared with string test1; the loop
            // checks only what came back, and the size check after it catches a list cut short.
            if (element != "string test" + std::to_string (k++))
                throw TestFailed (SRC_POS);
        }
        if (readStringList.size() != listSize)
            throw TestFailed (SRC_POS);

        k = 1;
        std::list<std::wstring> readWideStringList = serializer.DeserializeWStringList ("wstringList");
        foreach (const std::wstring& element, readWideStringList)
        {
            if (element != L"wstring test" + std::to_wstring (k++))
                throw TestFailed (SRC_POS);
        }
        if (readWideStringList.size() != listSize)
            throw TestFailed (SRC_POS);

        Buffer readBuffer (10);
        // A separate buffer of the same size receives the bytes, so matching values can only come
        // from the stream.
        serializer.Deserialize ("buffer", BufferPtr (readBuffer.GetData(), readBuffer.Size()));
        for (size_t i = 0; i < readBuffer.Size(); ++i)
        {
            if (readBuffer.GetData()[i] != static_cast<byte> (i))
                throw TestFailed (SRC_POS);
        }

        SharedPtr<ExecutedProcessFailed> failure = Serializable::DeserializeNew<ExecutedProcessFailed> (stream);
        if (failure->GetCommand() != "cmd" || failure->GetExitCode() != -123 || failure->GetErrorOutput() != "error output")
            throw TestFailed (SRC_POS);

        k = 1;
        std::list<SharedPtr<ExecutedProcessFailed> > readFailures;
        // readFailures starts empty, so the size check below counts only what came from the
        // stream.
        Serializable::DeserializeList (stream, readFailures);
        foreach (SharedPtr<ExecutedProcessFailed> element, readFailures)
        {
            if (element->GetErrorOutput() != "error output" + std::to_string (k++))
                throw TestFailed (SRC_POS);
        }
        if (readFailures.size() != listSize)
            throw TestFailed (SRC_POS);
    }

    void PlatformSelfTest::ThreadTest ()
    {
        Mutex mutex;
        mutex.Lock();
        mutex.Unlock();

        {
            ScopeLock lock (ThreadTestShared.CounterMutex);
            // The workers dereference Counter, so it must hold a fresh zero before any thread
            // starts.
            ThreadTestShared.Counter.Reset (new int (0));
        }

        const int threadCount = 3;
        Thread threads[threadCount];
        for (Thread& thread : threads)
            thread.Start (&ThreadTestProc, &ThreadTestShared);

        int counter = 0;
        // Up to 50 polls 100 ms apart, about five seconds, for all three threads to count
        // themselves in.
        for (int i = 0; i < 50; ++i)
        {
            {
                ScopeLock lock (ThreadTestShared.CounterMutex);
                counter = *ThreadTestShared.Counter;
            }

            if (counter == threadCount)
                break;

            Thread::Sleep (100);
        }

        if (counter != threadCount)
            throw TestFailed (SRC_POS);

        // A signal that no thread has taken yet stays pending, and further
        // signals add nothing to it. So the next signal is given only once
        // the previous one has woken its thread: none is left over at the
        // end, where it would let a thread of the next run return at once and
        // keep that run's counter from reaching its full count.
        int waiting = threadCount;
        ThreadTestShared.WakeEvent.Signal();
        // Up to 60000 sleeps of 1 ms, at least a minute, for all three threads to be woken and
        // count themselves out.
        for (int i = 0; i < 60000 && waiting > 0; ++i)
        {
            Thread::Sleep (1);

            bool woken;
            {
                ScopeLock lock (ThreadTestShared.CounterMutex);
                // A drop below the last count seen means the previous signal woke a thread: with
                // waiting 3 and the counter at 2, the next signal is given and waiting becomes 2;
                // a counter still at 3 gives none.
                woken = *ThreadTestShared.Counter < waiting;
                waiting = *ThreadTestShared.Counter;
            }

            // At zero the last thread has been woken and the loop ends without a further signal.
            if (woken && waiting > 0)
                ThreadTestShared.WakeEvent.Signal();
        }

        if (waiting != 0)
            throw TestFailed (SRC_POS);

        // Each thread has only its return left; joining lets no thread of
        // this run outlive it (and none linger until the process exits).
        for (Thread& thread : threads)
            thread.Join();
    }

    void* PlatformSelfTest::ThreadTestProc (void* parameter)
    {
        // Any other parameter ends the thread without touching the counter, which leaves the count
        // short.
        if (parameter != &ThreadTestShared)
            return nullptr;

        // A failing lock leaves the counter short, which the test thread reports.
        try
        {
            {
                ScopeLock lock (ThreadTestShared.CounterMutex);
                // The increment comes before Wait, so a count of three means every worker got this
                // far, not that each is already waiting.
                ++*ThreadTestShared.Counter;
            }

            // The counter lock is released before waiting, so the test thread can read the counter
            // while workers wait.
            ThreadTestShared.WakeEvent.Wait();

            {
                ScopeLock lock (ThreadTestShared.CounterMutex);
                // The decrement is what the test thread sees as this worker being woken, and it
                // gives the next signal on seeing it.
                --*ThreadTestShared.Counter;
            }
        }
        catch (...)
        {
        }

        return nullptr;
    }
}
