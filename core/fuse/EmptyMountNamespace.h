#ifndef VARNHOLDE_CORE_FUSE_EMPTYMOUNTNAMESPACE_H
#define VARNHOLDE_CORE_FUSE_EMPTYMOUNTNAMESPACE_H

namespace Varnholde
{
    // The FUSE server goes on in a mount namespace of its own that holds
    // nothing. The namespace it was started in may end under it, all its
    // other processes killed: the kernel then unmounts what is mounted
    // there as the last of them exits. Were that this server, the
    // volume's filesystem would flush through a connection that nothing
    // serves any longer, and the exit would never end.
    class EmptyMountNamespace
    {
    public:
        // Moves the calling process, which must have no other thread yet (a
        // namespace is left by every thread or none), into such a namespace
        // with "/" as its working directory. A process that cannot leave
        // stays where it was. The system log stays reachable.
        static void Enter ();

    private:
        EmptyMountNamespace () = delete;
    };
}

#endif
