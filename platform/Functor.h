#ifndef VARNHOLDE_PLATFORM_FUNCTOR_H
#define VARNHOLDE_PLATFORM_FUNCTOR_H

#include <string>

namespace Varnholde
{
    // A body for a thread or a callback. A derived functor carries its own
    // data; a thread started with one (Thread::Start) owns and deletes it.
    class Functor
    {
    public:
        virtual ~Functor () { }
        virtual void operator() () = 0;

    protected:
        Functor () { }
    };

    // A callback that fills in a text it is asked for (the administrator
    // password prompt that the core passes on). What it writes may be a
    // secret: the caller wipes the string when done.
    class GetStringFunctor
    {
    public:
        virtual ~GetStringFunctor () { }
        virtual void operator() (std::string& str) = 0;

    protected:
        GetStringFunctor () { }
    };
}

#endif
