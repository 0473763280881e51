#ifndef VARNHOLDE_PLATFORM_FILESTREAM_H
#define VARNHOLDE_PLATFORM_FILESTREAM_H

#include <string>

#include "platform/File.h"
#include "platform/SharedPtr.h"
#include "platform/Stream.h"

namespace Varnholde
{
    // A stream over a File, for the serializer (pipes between processes)
    // and for reading small files whole. Reading goes on from the file's
    // current position.
    class FileStream : public Stream
    {
    public:
        // Shares a file the caller has opened; the last owner closes it.
        explicit FileStream (SharedPtr<File> file) : BackingFile (file) { }
        // Over a descriptor that stays its owner's (a Pipe's end): the
        // stream never closes it.
        explicit FileStream (int descriptor);
        ~FileStream () override { }

        uint64 Read (const BufferPtr& buffer) override { return BackingFile->Read (buffer); }
        void ReadCompleteBuffer (const BufferPtr& buffer) override { BackingFile->ReadCompleteBuffer (buffer); }
        void Write (const ConstBufferPtr& data) override { BackingFile->Write (data); }
        // Every byte up to the end of the data (NUL bytes included).
        virtual std::string ReadToEnd ();

    protected:
        SharedPtr<File> BackingFile;
    };
}

#endif
