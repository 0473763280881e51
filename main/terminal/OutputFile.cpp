/*
 * Judges the path once in the constructor, recording the device and inode of a regular file found
 * there, and writes in Write through a TemporaryFile made in the same directory. The temporary
 * file is renamed over that file only if lstat still finds the same object, or given the name
 * without replacing when nothing was found. The TemporaryFile destructor closes and unlinks the
 * file on any exit before Release, so a failed Write leaves nothing behind.
 */
#include "main/terminal/OutputFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <wx/intl.h>

#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/File.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        // What stands at a path that is no regular file, as a message names it.
        wxString DescribeKind (mode_t mode)
        {
            if (S_ISDIR (mode))
                return _("a directory");
            if (S_ISBLK (mode) || S_ISCHR (mode))
                return _("a device");
            if (S_ISFIFO (mode))
                return _("a FIFO");
            if (S_ISSOCK (mode))
                return _("a socket");
            // Reached only for lstat results that are no regular file, so the kind left after the
            // others is a symbolic link.
            return _("a symbolic link");
        }

        std::string ParentDirectory (const std::string& path)
        {
            // "dir/name" gives "dir", "/name" gives "/", and a bare "name" gives "." for the
            // current directory.
            const std::string::size_type slash = path.rfind ('/');
            if (slash == std::string::npos)
                return ".";
            return slash == 0 ? std::string ("/") : path.substr (0, slash);
        }

        bool IsSameObject (const struct stat& status, dev_t device, ino_t inode)
        {
            // Device and inode together identify the object, so any name or hard link reaching the
            // same file matches.
            return status.st_dev == device && status.st_ino == inode;
        }

        ErrorMessage ChangedMeanwhile (const SourcePosition& position, const FilePath& path)
        {
            return ErrorMessage (position, StringFormatter (_("\"{0}\" was changed by something else meanwhile; it has been left as it is."),
                std::wstring (path)));
        }

        // Gives the file the target's name only where no file has it: a
        // filesystem that cannot rename so makes a hard link instead.
        void RenameWithoutReplacing (const std::string& from, const std::string& to)
        {
            // EEXIST means a file appeared since the constructor saw none; EINVAL means the
            // filesystem lacks the flag, and link gives the same guarantee because it too fails
            // with EEXIST on a taken name.
            if (renameat2 (AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
                return;
            if (errno == EINVAL && link (from.c_str(), to.c_str()) == 0)
            {
                unlink (from.c_str());
                return;
            }
            // errno comes from link when it was tried, otherwise from renameat2; either way EEXIST
            // means the name was taken meanwhile.
            if (errno == EEXIST)
                throw ChangedMeanwhile (SRC_POS, FilePath (to));
            throw SystemException (SRC_POS, FilePath (to));
        }

        // A new file beside the target, removed again unless it was given
        // the target's name. Its name is short, not the target's with a
        // suffix, so that a target whose name is as long as the filesystem
        // allows can be written too.
        class TemporaryFile
        {
        public:
            explicit TemporaryFile (const FilePath& target)
            {
                const std::string directory = ParentDirectory (target);
                // For a target in "/" this gives "/.varnholde-XXXXXX", not "//..."; mkostemp
                // replaces the six X in place, so it needs the writable, NUL-terminated copy
                // below.
                const std::string pattern = (directory == "/" ? std::string() : directory) + "/.varnholde-XXXXXX";
                std::vector<char> name (pattern.begin(), pattern.end());
                name.push_back ('\0');

                // Made exclusively, with mode 0600.
                Descriptor = mkostemp (name.data(), O_CLOEXEC);
                if (Descriptor == -1)
                    throw SystemException (SRC_POS, target);
                // Set only after success, so the destructor unlinks only a file this object made.
                Name = name.data();
            }

            ~TemporaryFile ()
            {
                // Descriptor is -1 once WriteAndClose has closed it and Name is empty after
                // Release, so each step is undone at most once.
                if (Descriptor != -1)
                    close (Descriptor);
                if (!Name.empty())
                    unlink (Name.c_str());
            }

            TemporaryFile (const TemporaryFile&) = delete;
            TemporaryFile& operator= (const TemporaryFile&) = delete;

            // Written whole and on the disk, then closed.
            void WriteAndClose (const ConstBufferPtr& content, const FilePath& target)
            {
                File file;
                file.AssignDescriptor (Descriptor);
                file.Write (content);
                file.Flush();

                const int descriptor = Descriptor;
                // Cleared before the result of close is checked, so the destructor never closes
                // the descriptor a second time, even when close fails.
                Descriptor = -1;
                if (close (descriptor) == -1)
                    throw SystemException (SRC_POS, target);
            }

            const std::string& GetName () const { return Name; }
            // The file now has the target's name.
            void Release () { Name.clear(); }

        private:
            int Descriptor;
            std::string Name;
        };
    }

    OutputFile::OutputFile (const FilePath& path, const struct stat* excluded)
        : Path (path), ExistingFile (false), ExistingSize (0), Device (0), Inode (0)
    {
        const std::string pathText = path;
        struct stat status;
        // lstat, not stat: a symbolic link at the path is judged as itself and refused, never
        // followed.
        if (lstat (pathText.c_str(), &status) == -1)
        {
            // Only a missing path means a new file; any other failure is reported as a system
            // error.
            if (errno != ENOENT)
                throw SystemException (SRC_POS, path);

            CheckDirectoryOf (path);
            return;
        }

        // Checked before the kind, so a volume that is a device is refused as the volume itself.
        if (excluded && IsSameObject (status, excluded->st_dev, excluded->st_ino))
            throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" is the volume itself: choose another file."), std::wstring (path)));

        if (!S_ISREG (status.st_mode))
        {
            throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" is {1}, not a regular file: nothing is written to it."),
                std::wstring (path), DescribeKind (status.st_mode)));
        }

        ExistingFile = true;
        ExistingSize = static_cast<uint64> (status.st_size);
        Device = status.st_dev;
        Inode = status.st_ino;
    }

    void OutputFile::CheckDirectoryOf (const FilesystemPath& path)
    {
        // stat follows links, so a directory reached through a symbolic link is accepted.
        const FilePath directory (ParentDirectory (path));
        struct stat status;
        if (stat (std::string (directory).c_str(), &status) == -1)
        {
            if (errno == ENOENT)
                throw ErrorMessage (SRC_POS, StringFormatter (_("The directory \"{0}\" does not exist."), std::wstring (directory)));
            throw SystemException (SRC_POS, directory);
        }
        if (!S_ISDIR (status.st_mode))
            throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" is not a directory."), std::wstring (directory)));
    }

    void OutputFile::Write (const ConstBufferPtr& content) const
    {
        // Beside the target so that the final rename stays within one filesystem.
        TemporaryFile temporary (Path);
        temporary.WriteAndClose (content, Path);

        const std::string target = Path;
        if (ExistingFile)
        {
            // Only the file that was judged, and agreed to, is replaced.
            struct stat status;
            // Checked after the content is on disk, just before the rename: a path that vanished,
            // was replaced or became a link since the constructor is left untouched.
            if (lstat (target.c_str(), &status) == -1 || !S_ISREG (status.st_mode) || !IsSameObject (status, Device, Inode))
                throw ChangedMeanwhile (SRC_POS, Path);

            if (rename (temporary.GetName().c_str(), target.c_str()) == -1)
                throw SystemException (SRC_POS, Path);
        }
        else
        {
            RenameWithoutReplacing (temporary.GetName(), target);
        }

        // Reached only once the name is given; any throw above leaves Name set, and the destructor
        // removes the temporary file.
        temporary.Release();
    }
}
