/*
 * Adopts a descriptor without taking ownership of it, and collects all the data from the file's
 * current position into one string.
 */
#include "platform/FileStream.h"

namespace Varnholde
{
    FileStream::FileStream (int descriptor) : BackingFile (new File)
    {
        BackingFile->AssignDescriptor (descriptor);
    }

    std::string FileStream::ReadToEnd ()
    {
        Buffer block (4096);
        std::string content;

        // Appends only the count each Read returns; a return of 0 ends the loop.
        while (uint64 count = BackingFile->Read (block))
            content.append (reinterpret_cast<const char*> (block.GetData()), count);

        return content;
    }
}
