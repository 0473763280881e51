#ifndef VARNHOLDE_PLATFORM_CHILDPROCESS_H
#define VARNHOLDE_PLATFORM_CHILDPROCESS_H

#include <sys/types.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/Buffer.h"
#include "platform/Pipe.h"
#include "platform/Poller.h"
#include "platform/ProcessExecFunctor.h"
#include "platform/SourcePosition.h"

namespace Varnholde
{
    // A child process whose standard input, output and error are pipes of
    // this process, and the one pump that moves bytes through them: input
    // written as the pipe takes it, output read as it comes, the child's end
    // noticed. Process::Execute runs a child to its end with it; the sudo
    // conversation takes it turn by turn. An exception thrown in the child
    // before or instead of the program comes through a pipe of its own.
    //
    // Dropping the object ends nothing: a child that must not outlive it is
    // ended by its owner.
    class ChildProcess
    {
    public:
        enum class Stream { Output, Error };

        // Takes what the child writes, one read at a time, in the order read.
        class Receiver
        {
        public:
            virtual ~Receiver () { }
            virtual void Receive (Stream stream, const char* data, size_t size) = 0;
            // The most bytes one read takes from the stream (at least 1).
            virtual size_t GetReadLimit (Stream) const { return ReadBlockSize; }
        };

        // Starts processName, found through PATH, with a fixed argument
        // vector (never through a shell), or runs execFunctor in the child
        // instead (processName then only names the command); the program's
        // environment is the caller's unless one is given ("NAME=value"
        // entries). Without input the child reads /dev/null. The child's
        // failures to start are the caller's, at its position.
        ChildProcess (const std::string& processName, const std::list<std::string>& arguments, Receiver& receiver, bool withInput,
            const SourcePosition& position, ProcessExecFunctor* execFunctor = nullptr, const std::vector<std::string>* environment = nullptr);
        ChildProcess (const ChildProcess&) = delete;
        ChildProcess& operator= (const ChildProcess&) = delete;

        // Queues bytes for the child's input in place of any still queued;
        // they are written as the pipe takes it, and wiped once written. With
        // closeWhenWritten the input ends after them (also when the child no
        // longer reads it).
        void Send (const ConstBufferPtr& bytes, bool closeWhenWritten);
        void CloseInput ();

        // One wait of at most timeLimit ms (-1: no limit), then every
        // transfer it allows; TimeOut when nothing became ready.
        void Transfer (int timeLimit);
        // Whether any pipe is still watched: otherwise only the child's end can come.
        bool IsTransferring () const { return !Watched.IsEmpty(); }
        bool IsOpen (Stream stream) const { return (stream == Stream::Output ? OutputFD : ErrorFD) != -1; }
        bool IsInputOpen () const { return InputFD != -1; }

        // Whether the child has ended; once it has, it is reaped.
        bool HasEnded ();
        // Whether HasEnded or WaitForEnd has seen the end, without asking again.
        bool IsReaped () const { return Ended; }
        void WaitForEnd ();
        // What the child left in its output pipes when it ended; only what
        // is there now, since processes it started may hold the pipes open.
        void CollectRemainder ();
        pid_t GetId () const { return Id; }
        // The child's wait status once it has ended.
        int GetWaitStatus () const { return Status; }

        // The child's own exception, when it sent one.
        void ThrowIfChildException () const;

        // The pipes, blocking and no longer pumped, for a caller that talks
        // with the program itself from now on.
        std::unique_ptr<Pipe> TakeInputPipe ();
        std::unique_ptr<Pipe> TakeOutputPipe ();

        static constexpr size_t ReadBlockSize = 4096;

    private:
        static pid_t Launch (const std::string& processName, const std::list<std::string>& arguments, bool withInput,
            const SourcePosition& position, ProcessExecFunctor* execFunctor, const std::vector<std::string>* environment, Pipe& inputPipe,
            Pipe& outputPipe, Pipe& errorPipe, Pipe& exceptionPipe);
        // Returns how many bytes came; a pipe that has ended is no longer watched.
        size_t Read (int& descriptor, Stream stream, size_t limit);
        void WritePending ();
        void DropPending ();
        void Unwatch (int& descriptor);

        Receiver& Received;
        std::unique_ptr<Pipe> InputPipe;
        std::unique_ptr<Pipe> OutputPipe;
        Pipe ErrorPipe;
        Pipe ExceptionPipe;
        pid_t Id;
        int Status;
        bool Ended;
        int InputFD;
        int OutputFD;
        int ErrorFD;
        int ExceptionFD;
        Poller Watched;
        SecureBuffer Pending;
        size_t PendingWritten;
        bool CloseWhenWritten;
        std::string ExceptionBytes;
    };
}

#endif
