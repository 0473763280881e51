/*
 * Creates one close-on-exec pipe and sets each end's descriptor to -1 once closed, so Close, the
 * destructor and the getters may run in any order without closing an end twice.
 */
#include "platform/Pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/SystemException.h"

namespace Varnholde
{
    Pipe::Pipe ()
    {
        int descriptors[2];
        if (pipe2 (descriptors, O_CLOEXEC) == -1)
            throw SystemException (SRC_POS);

        ReadFileDescriptor = descriptors[0];
        WriteFileDescriptor = descriptors[1];
    }

    Pipe::~Pipe ()
    {
        Close();
    }

    void Pipe::Close ()
    {
        CloseEnd (ReadFileDescriptor);
        CloseEnd (WriteFileDescriptor);
    }

    int Pipe::GetReadFD ()
    {
        // Left open, this write end would keep the reader from ever seeing the end of the data.
        CloseEnd (WriteFileDescriptor);
        return ReadFileDescriptor;
    }

    int Pipe::GetWriteFD ()
    {
        CloseEnd (ReadFileDescriptor);
        return WriteFileDescriptor;
    }

    void Pipe::CloseEnd (int& descriptor)
    {
        if (descriptor != -1)
        {
            close (descriptor);
            descriptor = -1;
        }
    }
}
