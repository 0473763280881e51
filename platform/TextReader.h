#ifndef VARNHOLDE_PLATFORM_TEXTREADER_H
#define VARNHOLDE_PLATFORM_TEXTREADER_H

#include <string>

#include "platform/File.h"
#include "platform/SharedPtr.h"
#include "platform/Stream.h"

namespace Varnholde
{
    // Reads a short system file (a sysfs value, /proc/partitions) line by
    // line, one byte per read call. Bytes pass undecoded.
    class TextReader
    {
    public:
        // Opens the file read-only; its failures pass to the caller.
        explicit TextReader (const FilePath& path);
        TextReader (const TextReader&) = delete;
        TextReader& operator= (const TextReader&) = delete;
        virtual ~TextReader ();

        // The next line without its line feed, carriage returns dropped
        // wherever they stand; a last line without a line feed counts. False
        // with an empty line once the data has ended.
        virtual bool ReadLine (std::string& line);

    protected:
        SharedPtr<File> SourceFile;
        SharedPtr<Stream> SourceStream;
    };
}

#endif
