/*
 * Opens a file read-only, wraps it in a FileStream, and hands out its lines, reading one byte per
 * call.
 */
#include "platform/TextReader.h"

#include "platform/FileStream.h"

namespace Varnholde
{
    TextReader::TextReader (const FilePath& path) : SourceFile (new File)
    {
        SourceFile->Open (path, File::FileOpenMode::ExistingReadOnly, File::FileShareMode::ShareReadWrite, File::FileOpenFlags::NoFlags);
        SourceStream.Reset (new FileStream (SourceFile));
    }

    TextReader::~TextReader ()
    {
        // The stream is released before the file it was built on.
        SourceStream.Reset();
        SourceFile.Reset();
    }

    bool TextReader::ReadLine (std::string& line)
    {
        line.clear();

        byte character;
        while (SourceStream->Read (BufferPtr (&character, 1)) == 1)
        {
            if (character == '\n')
                return true;

            if (character != '\r')
                line += static_cast<char> (character);
        }

        // An empty remainder after the final line feed, or one made only of carriage returns, ends
        // reading with false.
        return !line.empty();
    }
}
