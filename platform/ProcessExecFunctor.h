#ifndef VARNHOLDE_PLATFORM_PROCESSEXECFUNCTOR_H
#define VARNHOLDE_PLATFORM_PROCESSEXECFUNCTOR_H

namespace Varnholde
{
    // Code of this program that a child process runs instead of another
    // program (the FUSE server). Called only in the child; the caller owns it.
    // A body that returns ends the child with exit status 1, so a body that
    // succeeds ends the process itself. The child is a fork without exec: it
    // holds every descriptor the caller had open, close-on-exec or not, and
    // closes itself what it must not keep (another process's pipe ends).
    class ProcessExecFunctor
    {
    public:
        virtual ~ProcessExecFunctor () { }
        // argv holds the arguments alone and ends with a null entry.
        virtual void operator() (int argc, char* argv[]) = 0;
    };
}

#endif
