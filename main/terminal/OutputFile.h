#ifndef VARNHOLDE_MAIN_TERMINAL_OUTPUTFILE_H
#define VARNHOLDE_MAIN_TERMINAL_OUTPUTFILE_H

#include <sys/stat.h>

#include "platform/Buffer.h"
#include "platform/FilesystemPath.h"

namespace Varnholde
{
    // A file a command writes whole to a path the user gives (a header
    // backup, a keyfile): the path names a regular file or nothing yet, in a
    // directory that exists. A directory, device, FIFO, socket or symbolic
    // link is never written to, nor the object the command works on (a
    // volume is not replaced by its own header backup, whatever name or
    // hard link reaches it).
    //
    //     OutputFile backup (path, &volumeStatus);   // judged when given
    //     if (backup.Exists()) ...                   // replaced only when the user agrees
    //     backup.Write (content);
    class OutputFile
    {
    public:
        // Judges what stands at the path now; ErrorMessage naming the path
        // and the reason when the file cannot go there. `excluded`, when
        // given, is the status of the object that must not be replaced.
        explicit OutputFile (const FilePath& path, const struct stat* excluded = nullptr);

        // ErrorMessage, in words, when the directory a new file at the path
        // would go to does not exist or is none.
        static void CheckDirectoryOf (const FilesystemPath& path);

        const FilePath& GetPath () const { return Path; }
        // Whether a regular file stands at the path, which Write replaces.
        bool Exists () const { return ExistingFile; }
        // The length of that file when it was judged.
        uint64 GetExistingSize () const { return ExistingSize; }

        // The content goes to a new file beside the path (made exclusively,
        // mode 0600, named ".varnholde-" and six random characters),
        // reaches the disk and then takes the path's name, as long as the
        // path still names what was judged: nothing, or the same regular
        // file. The path holds the old content or the new, never a part; a
        // failure leaves it as it was.
        void Write (const ConstBufferPtr& content) const;

    private:
        FilePath Path;
        bool ExistingFile;
        uint64 ExistingSize;
        dev_t Device;
        ino_t Inode;
    };
}

#endif
