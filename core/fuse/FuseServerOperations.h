#ifndef VARNHOLDE_CORE_FUSE_FUSESERVEROPERATIONS_H
#define VARNHOLDE_CORE_FUSE_FUSESERVEROPERATIONS_H

struct fuse_operations;

namespace Varnholde
{
    // What the FUSE server does for each request of the kernel: the
    // attributes, reads and writes of "/volume" and "/control", their
    // syncs, the listing of "/", and the server's start and end. Every
    // operation but getattr of "/" serves only root and the mounting user;
    // an exception ends in each as an error number.
    class FuseServerOperations
    {
    public:
        static const fuse_operations& Get ();

    private:
        FuseServerOperations () = delete;
    };
}

#endif
