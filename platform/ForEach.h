#ifndef VARNHOLDE_PLATFORM_FOREACH_H
#define VARNHOLDE_PLATFORM_FOREACH_H

namespace Varnholde
{
    // The loops walk a copy of the container made when the loop starts, so the
    // body (or another thread, under the container's own lock) may change the
    // container given; every element present at the start is visited, and
    // shared objects removed meanwhile stay alive until the loop ends.
    //
    //     foreach (SharedPtr<Keyfile> keyfile, keyfiles) { ... }         // copy
    //     foreach (const std::wstring& path, paths) { ... }               // reference into the copy
    //     foreach_reverse (char c, text) { ... }                          // last to first
    //
    // break and continue behave as in any loop. A type with a comma in it
    // (std::map<A, B>) needs a typedef or `auto` to pass through the macro.
    class ForEach
    {
    public:
        class Container
        {
        public:
            Container () : ContinueFlag (true), BodyFlag (false) { }
            virtual ~Container () { }

            // True while there is an element and the last body did not break;
            // clears ContinueFlag in every case.
            virtual bool IsNotEnd () const = 0;
            virtual void Next () const = 0;

            mutable bool ContinueFlag;
            mutable bool BodyFlag;
        };

        template <class T>
        class ContainerForward : public Container
        {
        public:
            explicit ContainerForward (const T& container)
                : ContainerCopy (container), EndPosition (ContainerCopy.end()), CurrentPosition (ContainerCopy.begin()) { }
            // The positions point into this object's own copy.
            ContainerForward (const ContainerForward&) = delete;
            ContainerForward& operator= (const ContainerForward&) = delete;

            bool IsNotEnd () const override
            {
                bool continueLoop = ContinueFlag && CurrentPosition != EndPosition;
                ContinueFlag = false;
                return continueLoop;
            }

            void Next () const override { ++CurrentPosition; }

            const T ContainerCopy;
            typename T::const_iterator EndPosition;
            mutable typename T::const_iterator CurrentPosition;
        };

        template <class T>
        class ContainerReverse : public Container
        {
        public:
            explicit ContainerReverse (const T& container)
                : ContainerCopy (container), EndPosition (ContainerCopy.rend()), CurrentPosition (ContainerCopy.rbegin()) { }
            ContainerReverse (const ContainerReverse&) = delete;
            ContainerReverse& operator= (const ContainerReverse&) = delete;

            bool IsNotEnd () const override
            {
                bool continueLoop = ContinueFlag && CurrentPosition != EndPosition;
                ContinueFlag = false;
                return continueLoop;
            }

            void Next () const override { ++CurrentPosition; }

            const T ContainerCopy;
            typename T::const_reverse_iterator EndPosition;
            mutable typename T::const_reverse_iterator CurrentPosition;
        };

        template <class T>
        static ContainerForward<T> GetContainerForward (const T& container) { return ContainerForward<T> (container); }

        template <class T>
        static ContainerReverse<T> GetContainerReverse (const T& container) { return ContainerReverse<T> (container); }

    private:
        ForEach () = delete;
    };
}

#define VARNHOLDE_FOREACH_CONCAT_TEXT(a, b) a##b
#define VARNHOLDE_FOREACH_CONCAT(a, b) VARNHOLDE_FOREACH_CONCAT_TEXT(a, b)
#define VARNHOLDE_FOREACH_STATE VARNHOLDE_FOREACH_CONCAT(varnholdeForEachState, __LINE__)

// The inner loop runs the body once: its condition turns BodyFlag on the first
// time and off the second; a normal end or `continue` sets ContinueFlag on the
// way, while `break` skips that, so the outer IsNotEnd ends the loop.
#define VARNHOLDE_FOREACH_LOOP(getContainer, variable, container) \
    for (const auto& VARNHOLDE_FOREACH_STATE = ::Varnholde::ForEach::getContainer (container); \
         VARNHOLDE_FOREACH_STATE.IsNotEnd(); VARNHOLDE_FOREACH_STATE.Next()) \
        for (variable = *VARNHOLDE_FOREACH_STATE.CurrentPosition; \
             (VARNHOLDE_FOREACH_STATE.BodyFlag = !VARNHOLDE_FOREACH_STATE.BodyFlag); \
             VARNHOLDE_FOREACH_STATE.ContinueFlag = true)

#define foreach(variable, container) VARNHOLDE_FOREACH_LOOP (GetContainerForward, variable, container)
#define foreach_reverse(variable, container) VARNHOLDE_FOREACH_LOOP (GetContainerReverse, variable, container)

#endif
