// The ceiling of the mounted volume's design, for bench/mounted-volume.sh:
// a FUSE file "/volume" that passes reads and writes straight to a host
// file, with no encryption, served through the same library, mount
// options and connection settings as a volume's FUSE server.
//
//   varnholde_bench_passthrough HOST_FILE MOUNT_POINT
//
// Returns once the directory is mounted; the server goes on in the
// background until the directory is unmounted.
#define FUSE_USE_VERSION 314
#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fuse/FuseServer.h"

namespace
{
    int HostFile = -1;

    int GetAttributes (const char* path, struct stat* status, struct fuse_file_info*)
    {
        std::memset (status, 0, sizeof (*status));
        if (std::strcmp (path, "/") == 0)
        {
            status->st_mode = S_IFDIR | 0500;
            status->st_nlink = 2;
            return 0;
        }
        if (std::strcmp (path, "/volume") != 0)
            return -ENOENT;

        struct stat host;
        if (fstat (HostFile, &host) != 0)
            return -errno;
        status->st_mode = S_IFREG | 0600;
        status->st_nlink = 1;
        status->st_size = host.st_size;
        return 0;
    }

    int Open (const char* path, struct fuse_file_info*)
    {
        return std::strcmp (path, "/volume") == 0 ? 0 : -ENOENT;
    }

    int Read (const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info*)
    {
        const ssize_t count = pread (HostFile, buffer, size, offset);
        return count == -1 ? -errno : static_cast<int> (count);
    }

    int Write (const char*, const char* buffer, size_t size, off_t offset, struct fuse_file_info*)
    {
        const ssize_t count = pwrite (HostFile, buffer, size, offset);
        return count == -1 ? -errno : static_cast<int> (count);
    }

    int Sync (const char*, int, struct fuse_file_info*)
    {
        return fdatasync (HostFile) == 0 ? 0 : -errno;
    }

    int Flush (const char* path, struct fuse_file_info* fileInfo)
    {
        return Sync (path, 0, fileInfo);
    }

    void* Initialize (struct fuse_conn_info* connection, struct fuse_config*)
    {
        Varnholde::FuseServer::NegotiateConnection (*connection);
        return nullptr;
    }
}

int main (int argc, char* argv[])
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: %s HOST_FILE MOUNT_POINT\n", argv[0]);
        return 1;
    }

    HostFile = open (argv[1], O_RDWR | O_CLOEXEC);
    if (HostFile == -1)
    {
        std::perror (argv[1]);
        return 1;
    }

    fuse_operations operations;
    std::memset (&operations, 0, sizeof (operations));
    operations.getattr = GetAttributes;
    operations.open = Open;
    operations.read = Read;
    operations.write = Write;
    operations.fsync = Sync;
    operations.flush = Flush;
    operations.init = Initialize;

    std::string options = Varnholde::FuseServer::GetMountOptions();
    char* arguments[] = { argv[0], argv[2], const_cast<char*> ("-o"), &options[0], nullptr };
    return fuse_main_real (4, arguments, &operations, sizeof (operations), nullptr);
}
