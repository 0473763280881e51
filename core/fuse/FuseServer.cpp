#define FUSE_USE_VERSION 314
#include <fuse.h>

#include "core/fuse/FuseServer.h"

#include <unistd.h>

#include "core/system/ProgramEnvironment.h"
#include "platform/File.h"

namespace Varnholde
{
    SharedPtr<Volume> FuseServer::MountedVolume;
    VolumeInfo FuseServer::OpenVolumeInfo;
    Mutex FuseServer::OpenVolumeInfoMutex;
    VolumeSlotNumber FuseServer::SlotNumber = 0;
    uid_t FuseServer::UserId = 0;
    gid_t FuseServer::GroupId = 0;
    std::unique_ptr<Pipe> FuseServer::SignalHandlerPipe;
    int (*FuseServer::HostSync) (int descriptor) = fdatasync;

    std::string FuseServer::GetMountOptions ()
    {
        // default_permissions: the kernel answers some queries from its
        // attribute cache without asking the server, so it must apply the
        // files' own modes too, or another user could learn the volume's
        // size. fsname and subtype: the mount table shows the server as
        // it always has. max_threads: a thread for every request the kernel
        // keeps in flight, and none ended and started again between bursts.
        const std::string threads = std::to_string (MaxRequestsInFlight);
        return "allow_other,default_permissions,fsname=varnholde,subtype=varnholde,max_threads=" + threads + ",max_idle_threads=" + threads;
    }

    // Requests run side by side, each on a FUSE thread of its own: the
    // loop device's direct I/O reaches the server as many requests in
    // flight at once, reads ahead of the reader do too. No write-behind:
    // a write is answered once it is in the container. A write's bytes come
    // in the request's own buffer, not through a pipe: they are encrypted
    // where they lie.
    void FuseServer::NegotiateConnection (fuse_conn_info& connection)
    {
        connection.want |= connection.capable & (FUSE_CAP_ASYNC_DIO | FUSE_CAP_ASYNC_READ);
        connection.want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_SPLICE_READ);
        connection.max_write = MaxRequestSize;
        connection.max_readahead = ReadAheadSize;
        connection.max_background = MaxRequestsInFlight;
        connection.congestion_threshold = MaxRequestsInFlight * 3 / 4;
    }

    bool FuseServer::CheckAccessRights ()
    {
        const uid_t caller = fuse_get_context()->uid;
        return caller == 0 || caller == UserId;
    }

    void FuseServer::CloseMountedVolume ()
    {
        if (!MountedVolume)
            return;

        // The descriptor goes now, even while other holders of the file remain.
        const SharedPtr<File> hostFile = MountedVolume->GetFile();
        if (hostFile)
            hostFile->Close();

        MountedVolume.Reset();
    }

    void FuseServer::SetUserFromEnvironment ()
    {
        UserId = getuid();
        GroupId = getgid();

        // The user who asked through sudo owns the files. A number that does
        // not parse leaves that id, and the ones after it, as they are.
        uint32 sudoUserId;
        if (!ProgramEnvironment::GetId ("SUDO_UID", sudoUserId))
            return;
        UserId = static_cast<uid_t> (sudoUserId);

        uint32 sudoGroupId;
        if (ProgramEnvironment::GetId ("SUDO_GID", sudoGroupId))
            GroupId = static_cast<gid_t> (sudoGroupId);
    }
}
