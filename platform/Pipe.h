#ifndef VARNHOLDE_PLATFORM_PIPE_H
#define VARNHOLDE_PLATFORM_PIPE_H

namespace Varnholde
{
    // One pipe. After a fork each process takes the end it keeps with a
    // getter, which closes the other end in that process; the getters may be
    // called again and return the same descriptor.
    //
    // Both ends are close-on-exec, so a program started later never holds
    // them open and keeps the reader from seeing the end of the data. An end
    // that a child must have (its standard input or output) is duplicated
    // onto 0, 1 or 2, and the duplicate is inherited as usual.
    class Pipe
    {
    public:
        // SystemException when the pipe cannot be created.
        Pipe ();
        Pipe (const Pipe&) = delete;
        Pipe& operator= (const Pipe&) = delete;
        virtual ~Pipe ();

        void Close ();
        int GetReadFD ();
        int GetWriteFD ();

    private:
        static void CloseEnd (int& descriptor);

        int ReadFileDescriptor;    // -1 once closed here
        int WriteFileDescriptor;
    };
}

#endif
