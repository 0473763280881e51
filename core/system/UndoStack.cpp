/*
 * Keeps undo callbacks in a vector used as a stack: Push appends, the destructor calls and pops
 * from the back, and Dismiss clears it.
 */
#include "core/system/UndoStack.h"

#include <utility>

namespace Varnholde
{
    UndoStack::~UndoStack ()
    {
        while (!Undos.empty())
        {
            try
            {
                Undos.back()();
            }
            catch (...)
            {
            }
            Undos.pop_back();
        }
    }

    void UndoStack::Push (std::function<void ()> undo)
    {
        Undos.push_back (std::move (undo));
    }

    void UndoStack::Dismiss ()
    {
        Undos.clear();
    }
}
