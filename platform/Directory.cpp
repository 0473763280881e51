/*
 * Creates and lists directories through the POSIX directory calls, converting paths between wide
 * and narrow text. A listing opens the stream before it takes the process-wide lock, and a scoped
 * owner closes the stream. A non-zero errno after readdir's last entry counts as a read failure.
 */
#include "platform/Directory.h"

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

#include "platform/Mutex.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        // Listings of all threads run one at a time.
        Mutex DirectoryListingMutex;

        // Owns an open directory stream and closes it when the scope ends, including when a
        // listing throws.
        class DirectoryStream
        {
        public:
            explicit DirectoryStream (DIR* stream) : Stream (stream) { }
            DirectoryStream (const DirectoryStream&) = delete;
            DirectoryStream& operator= (const DirectoryStream&) = delete;
            ~DirectoryStream () { closedir (Stream); }

            DIR* const Stream;
        };
    }

    DirectoryPath Directory::AppendSeparator (const DirectoryPath& path)
    {
        std::wstring text = path;
        if (!text.empty() && text.back() != L'/')
            text += L'/';

        return DirectoryPath (text);
    }

    void Directory::Create (const DirectoryPath& path)
    {
        std::string narrowPath = path;
        if (mkdir (narrowPath.c_str(), S_IRUSR | S_IWUSR | S_IXUSR) == -1)
            throw SystemException (SRC_POS, path);
    }

    FilePathList Directory::GetFilePaths (const DirectoryPath& path, bool regularFilesOnly)
    {
        std::string narrowPath = path;
        DIR* stream = opendir (narrowPath.c_str());
        if (!stream)
            throw SystemException (SRC_POS, path);

        // Declared first, so the directory is closed after the lock is released.
        DirectoryStream directory (stream);
        ScopeLock lock (DirectoryListingMutex);

        std::string prefix = AppendSeparator (path);
        FilePathList files;

        // readdir returns null both at the end and on an error. Only errno, cleared before each
        // call, tells the two apart.
        errno = 0;
        while (struct dirent* entry = readdir (directory.Stream))
        {
            // Path "/tmp" and entry "a" give "/tmp/a". A path that already ends in "/" gets no
            // second one.
            SharedPtr<FilePath> file (new FilePath (StringConverter::ToWide (prefix + entry->d_name)));
            if (!regularFilesOnly || file->IsFile())
                files.push_back (file);

            errno = 0;
        }

        if (errno != 0)
            throw SystemException (SRC_POS, path);

        return files;
    }
}
