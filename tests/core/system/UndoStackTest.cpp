#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/system/UndoStack.h"

namespace Varnholde
{
    // A failed operation: every undo runs, newest first, one that fails
    // stops none of those below it, and the operation's own failure is the
    // one its caller sees.
    TEST (UndoStackTest, AFailureUndoesEveryStepNewestFirstAndPassesOn)
    {
        std::string undone;
        try
        {
            UndoStack undo;
            undo.Push ([&undone] () { undone += "1"; });
            undo.Push ([&undone] () { undone += "2"; throw std::runtime_error ("undo of 2"); });
            undo.Push ([&undone] () { undone += "3"; });
            throw std::logic_error ("step 4");
        }
        catch (const std::exception& failure)
        {
            EXPECT_STREQ ("step 4", failure.what());
        }
        EXPECT_EQ ("321", undone);
    }

    // A completed operation keeps its steps; undos pushed after a dismissal
    // are the only ones that run.
    TEST (UndoStackTest, ADismissedStackUndoesNothingItHeldBefore)
    {
        std::string undone;
        {
            UndoStack undo;
            undo.Push ([&undone] () { undone += "1"; });
            undo.Dismiss();
        }
        EXPECT_EQ ("", undone);

        {
            UndoStack undo;
            undo.Push ([&undone] () { undone += "1"; });
            undo.Dismiss();
            undo.Push ([&undone] () { undone += "2"; });
        }
        EXPECT_EQ ("2", undone);
    }
}
