/*
 * Builds a settings document in an in-memory UTF-8 stream and, on Close, moves it to disk by
 * replacing the target with a synced temporary file. The constructor reserves the temporary file
 * and writes the opening lines. WriteElement and WriteElements append elements recursively and
 * track the depth in IndentLevel. Close appends the root end tag once and calls Commit; any
 * failure there removes the temporary file through DiscardTemporaryFile. The destructor calls
 * Close, so a writer that is never closed explicitly still commits when it is destroyed.
 */
#include "main/xml/XmlWriter.h"

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/SystemException.h"

namespace Varnholde
{
    XmlWriter::XmlWriter (const FilePath& path)
        : IndentLevel (0), TargetFile (path), TemporaryFileHandle (-1)
    {
        // A fresh name beside the target (so the rename stays within one
        // filesystem), created exclusively with mode 0600: nothing another
        // user placed there in advance is followed or reused.
        std::string pattern = std::string (path) + ".XXXXXX";
        // mkostemp replaces the six X's in place, so it needs a writable, null-terminated copy of
        // the pattern.
        std::vector<char> name (pattern.begin(), pattern.end());
        name.push_back (0);
        TemporaryFileHandle = mkostemp (name.data(), O_CLOEXEC);
        if (TemporaryFileHandle == -1)
            throw SystemException (SRC_POS, path);
        // Recorded so that DiscardTemporaryFile can unlink the file if Close fails.
        TemporaryFile = FilePath (std::string (name.data()));

        Buffer.reset (new wxMemoryOutputStream);
        TextWriter.reset (new wxTextOutputStream (*Buffer, wxEOL_UNIX, wxConvUTF8));
        TextWriter->WriteString (L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Varnholde>\n");
    }

    XmlWriter::~XmlWriter ()
    {
        try
        {
            // A destructor must not throw; if the commit fails, Close has already removed the
            // temporary file before rethrowing.
            Close();
        }
        catch (...)
        {
        }
    }

    void XmlWriter::Close ()
    {
        if (!Buffer)
            return;

        // Whatever happens, the document is written at most once.
        const std::unique_ptr<wxMemoryOutputStream> document (std::move (Buffer));
        const std::unique_ptr<wxTextOutputStream> textWriter (std::move (TextWriter));

        try
        {
            // Both streams have already been moved out and Buffer is null, so a repeated call
            // returns at once, even after this one throws.
            textWriter->WriteString (L"</Varnholde>\n");
            Commit (*document);
        }
        catch (...)
        {
            // The rename has not happened on any throwing path, so the target is untouched when
            // the error reaches the caller.
            DiscardTemporaryFile();
            throw;
        }
    }

    void XmlWriter::Commit (const wxMemoryOutputStream& document)
    {
        const wxStreamBuffer* content = document.GetOutputStreamBuffer();
        const char* data = static_cast<const char*> (content->GetBufferStart());
        // The bytes are read straight from the memory stream's own buffer; GetLength gives how
        // many were written.
        size_t remaining = static_cast<size_t> (document.GetLength());

        while (remaining > 0)
        {
            // write may take fewer bytes than asked, so the loop advances by what it took. It
            // retries on EINTR and treats a zero count as a full disk, so that errno describes the
            // failure.
            ssize_t written = write (TemporaryFileHandle, data, remaining);
            if (written == -1 && errno == EINTR)
                continue;
            if (written == 0)
                errno = ENOSPC;
            if (written <= 0)
                throw SystemException (SRC_POS, TargetFile);
            data += written;
            remaining -= static_cast<size_t> (written);
        }

        // A file being replaced keeps its mode and owners, as if it had been
        // rewritten in place. Where we may not give it back to its owner it
        // stays ours.
        std::string target = TargetFile;
        struct stat status;
        // lstat does not follow a symbolic link at the target, so no mode or owner is copied from
        // whatever the link points to.
        if (lstat (target.c_str(), &status) == 0 && S_ISREG (status.st_mode))
        {
            // Ownership is set before the mode, since a change of owner can clear the set-user-ID
            // and set-group-ID bits that fchmod then restores. EPERM is tolerated; any other error
            // throws.
            if ((status.st_uid != geteuid() || status.st_gid != getegid())
                && fchown (TemporaryFileHandle, status.st_uid, status.st_gid) == -1 && errno != EPERM)
            {
                throw SystemException (SRC_POS, TargetFile);
            }
            if (fchmod (TemporaryFileHandle, status.st_mode & 07777) == -1)
                throw SystemException (SRC_POS, TargetFile);
        }

        // The data must be on disk before the rename makes it visible; otherwise a crash could
        // leave the target name on an empty or partial file.
        if (fsync (TemporaryFileHandle) == -1)
            throw SystemException (SRC_POS, TargetFile);
        if (close (TemporaryFileHandle) == -1)
        {
            // The descriptor is released even when close fails, so DiscardTemporaryFile must not
            // close it a second time.
            TemporaryFileHandle = -1;
            throw SystemException (SRC_POS, TargetFile);
        }
        TemporaryFileHandle = -1;

        // rename replaces a symbolic link standing at the target rather than
        // writing through it.
        std::string temporary = TemporaryFile;
        if (rename (temporary.c_str(), target.c_str()) == -1)
            throw SystemException (SRC_POS, TargetFile);
        // Cleared so that a later discard does not unlink the name, which now belongs to the
        // target.
        TemporaryFile = FilePath();

        // Makes the rename itself durable; a filesystem that cannot sync a
        // directory still holds the complete new file.
        std::string::size_type separator = target.rfind ('/');
        // Example: "/etc/app.xml" gives "/etc", "/app.xml" gives "/", and "app.xml" gives ".".
        std::string directory = separator == std::string::npos ? "." : (separator == 0 ? "/" : target.substr (0, separator));
        int directoryHandle = open (directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directoryHandle != -1)
        {
            fsync (directoryHandle);
            close (directoryHandle);
        }
    }

    void XmlWriter::DiscardTemporaryFile ()
    {
        // Each step is guarded and resets its field, so a second call, or a call after a partial
        // commit, does nothing more.
        if (TemporaryFileHandle != -1)
        {
            close (TemporaryFileHandle);
            TemporaryFileHandle = -1;
        }

        if (TemporaryFile != FilePath())
        {
            std::string temporary = TemporaryFile;
            unlink (temporary.c_str());
            TemporaryFile = FilePath();
        }
    }

    void XmlWriter::WriteElement (const XmlNode& xmlNode)
    {
        // A one-element list, so a single node gets the same indentation and form as a list.
        WriteElements (XmlNodeList (1, xmlNode));
    }

    void XmlWriter::WriteElements (const XmlNodeList& xmlNodes)
    {
        ++IndentLevel;
        // Elements directly under the root get depth 1 and one TAB; each nested level adds one
        // more.
        const wxString indentation (L'\t', static_cast<size_t> (IndentLevel));

        for (const XmlNode& node : xmlNodes)
        {
            TextWriter->WriteString (indentation + L"<" + node.ElementName);

            for (const auto& attribute : node.AttributeMap)
                TextWriter->WriteString (L" " + attribute.first + L"=\"" + EscapeChars (attribute.second) + L"\"");

            // Children take precedence: a node with both children and Text writes only the
            // children, and a node with neither becomes a self-closing tag.
            if (!node.ChildNodes.empty())
            {
                TextWriter->WriteString (L">\n");
                WriteElements (node.ChildNodes);
                TextWriter->WriteString (indentation + L"</" + node.ElementName + L">\n");
            }
            else if (!node.Text.empty())
            {
                TextWriter->WriteString (L">" + EscapeChars (node.Text) + L"</" + node.ElementName + L">\n");
            }
            else
            {
                TextWriter->WriteString (L"/>\n");
            }
        }

        --IndentLevel;
    }

    wxString XmlWriter::EscapeChars (const wxString& text)
    {
        // "&" first, so that the entities added next are not escaped again.
        wxString escaped = text;
        // Example: '<a & b>' becomes '&lt;a &amp; b&gt;'.
        escaped.Replace (L"&", L"&amp;");
        escaped.Replace (L"<", L"&lt;");
        escaped.Replace (L">", L"&gt;");
        escaped.Replace (L"\"", L"&quot;");
        return escaped;
    }
}
