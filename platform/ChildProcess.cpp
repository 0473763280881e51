/*
 * Starts a program in a forked child with its standard input, output and error on pipes, and moves
 * bytes between the parent and those pipes without blocking. Launch runs inside the constructor's
 * initializer list. The child redirects its descriptors and then execs or runs a functor, and
 * sends any failure back as a serialised exception on its own pipe. In the parent, Send queues
 * input, Transfer waits on the watched descriptors and hands output and error to the Receiver,
 * CollectRemainder drains what is left, and ThrowIfChildException rethrows the child's report. A
 * descriptor set to -1 is no longer watched or used.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

#include "platform/ExceptionBoundary.h"
#include "platform/FileStream.h"
#include "platform/MemoryStream.h"
#include "platform/PlatformExceptions.h"
#include "platform/ProcessExecFunctor.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        // Texts and their pointers, built before the fork so that the child
        // only has to start the program; mutable copies, as the functor's argv is.
        class TextVector
        {
        public:
            // Pointers are taken only once all texts are stored and each has its terminator, so no
            // later push_back moves a text under its pointer. The trailing null pointer ends the
            // array, as exec expects.
            explicit TextVector (const std::vector<std::string>& texts)
            {
                for (const std::string& text : texts)
                    Texts.emplace_back (text.begin(), text.end());

                for (std::vector<char>& text : Texts)
                {
                    text.push_back ('\0');
                    Pointers.push_back (text.data());
                }
                Pointers.push_back (nullptr);
            }

            int Count () const { return static_cast<int> (Texts.size()); }
            char** Get () { return Pointers.data(); }

        private:
            std::vector<std::vector<char> > Texts;
            std::vector<char*> Pointers;
        };

        void SetBlocking (int descriptor, bool blocking, const SourcePosition& position)
        {
            const int flags = fcntl (descriptor, F_GETFL);
            // Only O_NONBLOCK changes. Example: O_RDWR with O_NONBLOCK, made blocking, becomes
            // O_RDWR.
            if (flags == -1 || fcntl (descriptor, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == -1)
                throw SystemException (position);
        }

        // Puts the three descriptors on standard input, output and error. Any
        // of them that is itself 0, 1 or 2 (its owner had closed one of them)
        // first moves above them, so that no source is overwritten before its
        // turn and every dup2 clears close-on-exec on its result.
        void RedirectStandardDescriptors (std::array<int, 3> sources, const SourcePosition& position)
        {
            for (int& source : sources)
            {
                if (source <= STDERR_FILENO)
                {
                    // F_DUPFD_CLOEXEC returns the lowest free descriptor of at least 3. The copy
                    // is close-on-exec, so only the dup2 results reach the new program.
                    source = fcntl (source, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
                    if (source == -1)
                        throw SystemException (position);
                }
            }

            for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target)
            {
                // sources is indexed by target: input at 0, output at 1, error at 2.
                if (dup2 (sources[target], target) == -1)
                    throw SystemException (position);
            }
        }

        // In the child, inside a catch block: the caught exception, as an
        // Exception, goes serialised to the parent.
        void SendChildException (int descriptor, const SourcePosition& catchingPosition)
        {
            try
            {
                std::unique_ptr<Exception> failure (ExceptionBoundary::CaptureCurrent (catchingPosition));
                failure->Serialize (SharedPtr<Stream> (new FileStream (descriptor)));
            }
            catch (...)
            {
            }
        }
    }

    pid_t ChildProcess::Launch (const std::string& processName, const std::list<std::string>& arguments, bool withInput,
        const SourcePosition& position, ProcessExecFunctor* execFunctor, const std::vector<std::string>* environment, Pipe& inputPipe,
        Pipe& outputPipe, Pipe& errorPipe, Pipe& exceptionPipe)
    {
        std::vector<std::string> argumentTexts;
        // Without a functor the program name becomes argv[0], as exec expects; a functor receives
        // only the arguments.
        if (!execFunctor)
            argumentTexts.push_back (processName);
        argumentTexts.insert (argumentTexts.end(), arguments.begin(), arguments.end());
        TextVector argumentVector (argumentTexts);
        TextVector environmentVector (environment ? *environment : std::vector<std::string>());

        const pid_t childId = fork();
        if (childId == -1)
            throw SystemException (position);
        // The parent returns the child's id at once; everything below runs only in the child.
        if (childId != 0)
            return childId;

        // The child never returns into the caller's code.
        try
        {
            int standardInput;
            if (withInput)
            {
                standardInput = inputPipe.GetReadFD();
            }
            else
            {
                // The child drops its copy of the input pipe and reads /dev/null instead, so the
                // program sees end of input at once.
                inputPipe.Close();
                standardInput = open ("/dev/null", O_RDONLY | O_CLOEXEC);
                if (standardInput == -1)
                    throw SystemException (position, std::string ("/dev/null"));
            }

            RedirectStandardDescriptors ({ standardInput, outputPipe.GetWriteFD(), errorPipe.GetWriteFD() }, position);
            exceptionPipe.GetWriteFD();

            if (execFunctor)
            {
                (*execFunctor) (argumentVector.Count(), argumentVector.Get());
                // _exit, not exit, so the child runs none of the parent's atexit handlers or
                // static destructors. A functor that returns also ends with status 1.
                _exit (1);
            }

            // Ignoring SIGPIPE is this program's own choice, which exec would pass on.
            signal (SIGPIPE, SIG_DFL);
            if (environment)
                execvpe (processName.c_str(), argumentVector.Get(), environmentVector.Get());
            else
                execvp (processName.c_str(), argumentVector.Get());
            // exec returns only on failure; the exception built here carries errno to the parent
            // through the catch below.
            throw SystemException (position, processName);
        }
        catch (...)
        {
            SendChildException (exceptionPipe.GetWriteFD(), position);
        }
        // Reached after any failure in the child, once the exception has been sent.
        _exit (1);
    }

    ChildProcess::ChildProcess (const std::string& processName, const std::list<std::string>& arguments, Receiver& receiver, bool withInput,
        const SourcePosition& position, ProcessExecFunctor* execFunctor, const std::vector<std::string>* environment)
        : Received (receiver), InputPipe (new Pipe), OutputPipe (new Pipe),
        Id (Launch (processName, arguments, withInput, position, execFunctor, environment, *InputPipe, *OutputPipe, ErrorPipe, ExceptionPipe)),
        Status (0), Ended (false), InputFD (-1), OutputFD (OutputPipe->GetReadFD()), ErrorFD (ErrorPipe.GetReadFD()),
        ExceptionFD (ExceptionPipe.GetReadFD()), Watched (OutputFD, ErrorFD, ExceptionFD), PendingWritten (0), CloseWhenWritten (false)
    {
        // The read ends are non-blocking, so Read returns EAGAIN instead of stalling on an empty
        // pipe.
        for (int descriptor : { OutputFD, ErrorFD, ExceptionFD })
            SetBlocking (descriptor, false, position);

        if (withInput)
        {
            InputFD = InputPipe->GetWriteFD();
            SetBlocking (InputFD, false, position);
        }
        else
        {
            // The parent's copy is closed as well, and InputFD stays -1, so Send throws
            // NotInitialized.
            InputPipe->Close();
        }
    }

    void ChildProcess::Send (const ConstBufferPtr& bytes, bool closeWhenWritten)
    {
        if (InputFD == -1)
            throw NotInitialized (SRC_POS);

        // A new Send replaces any bytes still pending from an earlier one; those bytes are
        // dropped, not sent.
        DropPending();
        CloseWhenWritten = closeWhenWritten;
        if (bytes.Size() == 0)
        {
            // Nothing to write: with closeWhenWritten set, input is closed at once, so the child
            // sees end of input.
            if (closeWhenWritten)
                CloseInput();
            return;
        }

        Pending.Allocate (bytes.Size());
        Pending.CopyFrom (bytes);
        // Watching for writability makes Transfer call WritePending once the pipe has room.
        Watched.AddWriteDescriptor (InputFD);
    }

    void ChildProcess::CloseInput ()
    {
        DropPending();
        // DropPending runs while InputFD still names the descriptor, so it can stop watching it.
        // TakeInputPipe may already have taken the pipe, leaving InputPipe null.
        if (InputPipe)
            InputPipe->Close();
        InputFD = -1;
    }

    void ChildProcess::Transfer (int timeLimit)
    {
        // Each ready descriptor is handled once per call, reading at most ReadBlockSize bytes, so
        // a busy child needs repeated calls. The Stream passed for ExceptionFD is not used: Read
        // recognises that descriptor and keeps its bytes in ExceptionBytes.
        for (int descriptor : Watched.WaitForData (timeLimit))
        {
            if (descriptor == InputFD)
                WritePending();
            else if (descriptor == OutputFD)
                Read (OutputFD, Stream::Output, ReadBlockSize);
            else if (descriptor == ErrorFD)
                Read (ErrorFD, Stream::Error, ReadBlockSize);
            else if (descriptor == ExceptionFD)
                Read (ExceptionFD, Stream::Error, ReadBlockSize);
        }
    }

    bool ChildProcess::HasEnded ()
    {
        if (Ended)
            return true;

        pid_t result;
        do
            result = waitpid (Id, &Status, WNOHANG);
        while (result == -1 && errno == EINTR);

        if (result == -1)
            throw SystemException (SRC_POS);
        // With WNOHANG, waitpid returns 0 while the child still runs, so Ended stays false until
        // it reports this id.
        Ended = result == Id;
        return Ended;
    }

    void ChildProcess::WaitForEnd ()
    {
        pid_t result;
        do
            result = waitpid (Id, &Status, 0);
        while (result == -1 && errno == EINTR);

        if (result == -1)
            throw SystemException (SRC_POS);
        // The child is now reaped, and later HasEnded calls answer from Ended without calling
        // waitpid again.
        Ended = true;
    }

    void ChildProcess::CollectRemainder ()
    {
        const auto collect = [this] (int& descriptor, Stream stream)
        {
            int available = 0;
            // FIONREAD gives the bytes currently buffered in the pipe; a closed or failing
            // descriptor yields nothing.
            if (descriptor == -1 || ioctl (descriptor, FIONREAD, &available) == -1)
                return;

            size_t taken;
            // Reads until the counted bytes are taken or a read returns 0. Read may take fewer
            // bytes than asked, and min keeps left from wrapping below zero.
            for (size_t left = static_cast<size_t> (std::max (available, 0)); left > 0 && (taken = Read (descriptor, stream, left)) > 0;
                left -= std::min (left, taken))
            {
            }
        };

        collect (OutputFD, Stream::Output);
        collect (ErrorFD, Stream::Error);
        collect (ExceptionFD, Stream::Error);
    }

    void ChildProcess::ThrowIfChildException () const
    {
        // Empty when the child reported nothing, or when the exception pipe has not been read yet.
        if (ExceptionBytes.empty())
            return;

        std::unique_ptr<Serializable> received;
        try
        {
            const ConstBufferPtr bytes (reinterpret_cast<const byte*> (ExceptionBytes.data()), ExceptionBytes.size());
            received.reset (Serializable::DeserializeNew (SharedPtr<::Varnholde::Stream> (new MemoryStream (bytes))));
        }
        catch (...)
        {
            // Bytes that do not deserialise, such as a partial report, are ignored rather than
            // thrown.
            return;
        }

        ExceptionBoundary::ThrowIfException (*received);
    }

    std::unique_ptr<Pipe> ChildProcess::TakeInputPipe ()
    {
        DropPending();
        // The write end is made blocking again before ownership passes to the caller; InputFD -1
        // takes it out of Transfer and Send.
        if (InputFD != -1)
            SetBlocking (InputFD, true, SRC_POS);
        InputFD = -1;
        return std::move (InputPipe);
    }

    std::unique_ptr<Pipe> ChildProcess::TakeOutputPipe ()
    {
        const int descriptor = OutputFD;
        // Unwatch sets OutputFD to -1, which is why the descriptor is saved first.
        Unwatch (OutputFD);
        if (descriptor != -1)
            SetBlocking (descriptor, true, SRC_POS);
        return std::move (OutputPipe);
    }

    size_t ChildProcess::Read (int& descriptor, Stream stream, size_t limit)
    {
        // The exception pipe is recognised by the reference's address, not by its value, and is
        // read without the Receiver's limit.
        const bool exception = &descriptor == &ExceptionFD;
        if (!exception)
            limit = std::min (limit, Received.GetReadLimit (stream));

        char block[ReadBlockSize];
        ssize_t count;
        do
            count = read (descriptor, block, std::min (std::max<size_t> (limit, 1), ReadBlockSize));
        while (count == -1 && errno == EINTR);

        if (count > 0)
        {
            if (exception)
                ExceptionBytes.append (block, static_cast<size_t> (count));
            else
                Received.Receive (stream, block, static_cast<size_t> (count));
            return static_cast<size_t> (count);
        }

        // The end of the data, or a pipe that cannot be read any more.
        if (!(count == -1 && errno == EAGAIN))
            Unwatch (descriptor);
        return 0;
    }

    void ChildProcess::WritePending ()
    {
        ssize_t count;
        do
            count = write (InputFD, Pending.GetData() + PendingWritten, Pending.Size() - PendingWritten);
        while (count == -1 && errno == EINTR);

        if (count > 0)
        {
            // Partial writes add up in PendingWritten; the descriptor stays watched, and the next
            // Transfer continues from there.
            PendingWritten += static_cast<size_t> (count);
            if (PendingWritten < Pending.Size())
                return;
        }
        else if (count == -1 && errno == EAGAIN)
        {
            // The pipe is full: nothing was written, and the next Transfer tries again.
            return;
        }
        else if (!(count == -1 && errno == EPIPE))
        {
            // Any other failure throws with errno; EPIPE instead falls through like completion.
            throw SystemException (SRC_POS);
        }

        // All written, or the child no longer reads: its end, which follows, tells why.
        if (CloseWhenWritten)
            CloseInput();
        else
            DropPending();
    }

    void ChildProcess::DropPending ()
    {
        // Only a live input descriptor is unwatched. Pending is freed only when allocated, since
        // Free on an unallocated buffer throws NotInitialized.
        if (InputFD != -1)
            Watched.RemoveDescriptor (InputFD);
        if (Pending.IsAllocated())
            Pending.Free();
        PendingWritten = 0;
    }

    // Takes the member by reference, so the caller's field itself becomes -1.
    void ChildProcess::Unwatch (int& descriptor)
    {
        if (descriptor == -1)
            return;
        Watched.RemoveDescriptor (descriptor);
        descriptor = -1;
    }
}
