#ifndef VARNHOLDE_CORE_SYSTEM_UNDOSTACK_H
#define VARNHOLDE_CORE_SYSTEM_UNDOSTACK_H

#include <functional>
#include <vector>

namespace Varnholde
{
    // How to take back each step an operation has done so far. Unless the
    // operation dismisses them once it has completed, they run when the
    // stack goes out of scope, newest first, as a failure leaves the
    // operation. A step that cannot be taken back stays as it is: the steps
    // below it are taken back all the same, and the failure that ended the
    // operation is the one that passes on.
    class UndoStack
    {
    public:
        UndoStack () { }
        UndoStack (const UndoStack&) = delete;
        UndoStack& operator= (const UndoStack&) = delete;
        ~UndoStack ();

        void Push (std::function<void ()> undo);

        // The operation has completed: its steps stay.
        void Dismiss ();

    private:
        std::vector<std::function<void ()> > Undos;
    };
}

#endif
